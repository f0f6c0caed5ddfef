/*
 * Runs one token command against the database group "default". A start-up step opens the
 * connection into g_db, and the command then works through it. Answers go to the stream passed in
 * and messages to standard error, so the answer can be piped; a failed command becomes status 1.
 */
#include "tools/config-server/tokens.h"

#include <memory>
#include <string>

#include "common/kwil/persistence.h"
#include "modules/config/api/token_store.h"
#include "platform/base/format.h"
#include "platform/orm/timestamp.h"
#include "platform/startup/startup.h"

namespace configserver {
namespace {

// Null until OpenDatabase has run; the commands dereference it unchecked, so startup::Run must
// come first.
std::shared_ptr<orm::DB> g_db;

void OpenDatabase() { g_db = *kwil::InitDB("default"); }  // raises "failed to connect database"

const startup::Step kDatabaseSteps[] = {{"config-server", OpenDatabase}};

void Say(const std::string& line) { std::fputs(("config-server: " + line + "\n").c_str(), stderr); }

std::string When(const std::optional<configapi::TimePoint>& t) { return t ? orm::FormatRFC3339(*t) : "-"; }

int List(FILE* out) {
  auto rows = configapi::ListTokens(*g_db);
  if (!rows.ok()) {
    Say(rows.error().Message());
    return 1;
  }
  // The heading and the rows use the same column widths; change both formats together.
  std::fputs(base::Sprintf("%-24s %-9s %-25s %-25s %s\n", "NAME", "ROLE", "CREATED", "LAST USED", "REVOKED").c_str(), out);
  for (const configapi::TokenRow& t : *rows) {
    std::fputs(base::Sprintf("%-24s %-9s %-25s %-25s %s\n", t.name, t.role, When(t.created), When(t.lastUsed), When(t.revoked))
                   .c_str(),
               out);
  }
  return 0;
}

}  // namespace

int RunTokenCommand(const CommandLine& cl, FILE* out) {
  startup::Run(kDatabaseSteps);
  int status = 0;
  switch (cl.command) {
    case Command::kTokenAdd: {
      auto token = configapi::AddToken(*g_db, cl.name, cl.role);
      if (!token.ok()) {
        Say(token.error().Message());
        status = 1;
        break;
      }
      // Only the token and a newline go to the answer stream, so a script can capture it directly.
      std::fputs((*token + "\n").c_str(), out);
      Say(base::Sprintf("token %q added with role %s; it is shown only now and stored only as its hash: keep it in a "
                        "secret store",
                        cl.name, std::string(configapi::RoleName(cl.role))));
      break;
    }
    case Command::kTokenList: status = List(out); break;
    case Command::kTokenRevoke:
      if (base::Error err = configapi::RevokeToken(*g_db, cl.name)) {
        Say(err.Message());
        status = 1;
      } else {
        Say(base::Sprintf("token %q revoked; servers stop accepting it within their server.tokens.refresh (2s unless "
                          "configured)",
                          cl.name));
      }
      break;
    // Main deals with these two before calling here.
    case Command::kServe:
    case Command::kHelp: break;
  }
  // Buffered output may fail only when flushed, for instance on a full disk. The status then
  // becomes 1 even though the command itself succeeded, because the answer may be lost.
  if (std::fflush(out) != 0) status = 1;
  return status;
}

}  // namespace configserver
