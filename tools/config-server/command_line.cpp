/*
 * Reads the arguments in two stages, keeping no state and writing nothing. A loop first sorts each
 * argument into help, a framework option, one of the tool's own options or a plain word. The words
 * then choose the command, and the options seen are checked against it, so options may stand
 * before, between or after the words. Errors go back to the caller as values. UsageText builds its
 * lists from the role and settings tables, so new entries there show up without a change here.
 */
#include "tools/config-server/command_line.h"

#include "modules/config/api/settings.h"
#include "platform/base/format.h"
#include "platform/cli/version.h"

namespace configserver {
namespace {

bool IsFrameworkOption(const std::string& a) { return a.starts_with("--kwil.") || a.starts_with("-kwil."); }

// The value of option `name` at args[i] ("--name V" or "--name=V"); advances i past it.
base::Result<std::string> Value(const std::vector<std::string>& args, size_t& i, const std::string& name) {
  // The caller has already matched the option, so only its two spellings need telling apart. For
  // "--name=ops" the '=' stands at index 6 and substr(7) gives "ops"; "--name=" gives an empty
  // value, not an error.
  const std::string& a = args[i];
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    return a.substr(name.size() + 1);
  }
  if (i + 1 >= args.size()) return base::Errorf("%s needs a value", name);
  // The next argument is taken as it stands, even when it begins with a dash.
  return args[++i];
}

}  // namespace

base::Result<CommandLine> ReadCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  std::vector<std::string> words;
  bool haveName = false, haveRole = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help ends the reading at once, so the words are not checked; an unknown option further left
    // has already returned its error.
    if (a == "-h" || a == "--help" || a == "-help") {
      cl.command = Command::kHelp;
      return cl;
    }
    if (IsFrameworkOption(a)) {
      // The framework reads these itself; a value may follow as the next argument.
      if (a.find('=') == std::string::npos && a.find("log.debug") == std::string::npos && i + 1 < args.size()) ++i;
      continue;
    }
    // Matching the whole name or the name with '=' lets "--names" fall through to the unknown
    // option error.
    if (a == "--name" || a.starts_with("--name=")) {
      auto v = Value(args, i, "--name");
      if (!v.ok()) return v.error();
      cl.name = *v;
      haveName = true;
    } else if (a == "--role" || a.starts_with("--role=")) {
      auto v = Value(args, i, "--role");
      if (!v.ok()) return v.error();
      auto role = configapi::ParseRole(*v);
      if (!role) return base::Errorf("unknown role %q (roles: %s)", *v, configapi::RoleNames());
      cl.role = *role;
      // cl.role starts out as kReader, so its value cannot tell whether a role was given; the flag
      // can. When an option is repeated, the last value wins.
      haveRole = true;
    } else if (a.starts_with("-")) {
      return base::Errorf("unknown option %s", a);
    } else {
      words.push_back(a);
    }
  }
  // Called only after the loop, when all options have been seen. The empty Error it returns tests
  // as false, which lets the command go on.
  auto noOptions = [&]() -> base::Error {
    if (haveName || haveRole) return base::Error::New("--name and --role belong to token add");
    return {};
  };
  if (words.empty() || (words.size() == 1 && words[0] == "serve")) {
    if (base::Error err = noOptions()) return err;
    cl.command = Command::kServe;
    return cl;
  }
  if (words[0] != "token") return base::Errorf("unknown command %q", words[0]);
  // Guards words[1] below: "token" alone has no second word.
  if (words.size() < 2) return base::Error::New("token needs a command: add, list or revoke");
  const std::string& what = words[1];
  if (what == "add") {
    if (words.size() != 2) return base::Error::New("token add takes --name and --role, no other arguments");
    // Without this check a missing --role would quietly make a token with the default reader role.
    if (!haveName || !haveRole) return base::Error::New("token add needs --name NAME and --role ROLE");
    cl.command = Command::kTokenAdd;
  } else if (what == "list") {
    if (words.size() != 2) return base::Error::New("token list takes no arguments");
    if (base::Error err = noOptions()) return err;
    cl.command = Command::kTokenList;
  } else if (what == "revoke") {
    if (words.size() != 3) return base::Error::New("token revoke needs the token's name: token revoke NAME");
    if (base::Error err = noOptions()) return err;
    cl.command = Command::kTokenRevoke;
    // Revoke takes its name from the third word, not from --name: "token revoke ops" puts "ops"
    // here.
    cl.name = words[2];
  } else {
    return base::Errorf("unknown token command %q (add, list, revoke)", what);
  }
  return cl;
}

std::string UsageText() {
  std::string out =
      "usage: config-server [serve]\n"
      "       config-server token add --name NAME --role ROLE\n"
      "       config-server token list\n"
      "       config-server token revoke NAME\n"
      "       [--kwil.config.file=FILE] [--kwil.config.path=DIR]\n"
      "\n"
      "Serves the configuration of the database group \"default\" to game servers over HTTP: every\n"
      "table as a snapshot of its latest release, and watches for the next release (long-poll or\n"
      "server-sent events). The tables and config_api_token must exist: run config-migrate first.\n"
      "SIGTERM, SIGINT or SIGHUP: stop accepting, let requests under way finish (server.shutdownGrace),\n"
      "close the watchers and exit 0; a second signal exits at once.\n"
      "\n"
      "Tokens (every route but /healthz and /readyz needs one, sent as Authorization: Bearer TOKEN):\n"
      "  token add     makes a token and prints it once on standard output; only its hash is kept\n"
      "  token list    name, role, created, last used and revoked, one token per line\n"
      "  token revoke  the token stops working on every server within server.tokens.refresh\n"
      "Roles, each including the ones above it:\n";
  // The heading above says each role includes the ones before it, so kRoles has to be ordered from
  // the narrowest role to the widest.
  for (const configapi::RoleInfo& r : configapi::kRoles) out += base::Sprintf("  %-10s %s\n", r.name, r.what);
  out += "\nSettings (configuration file, or the environment: server.watch.hold as SERVER_WATCH_HOLD):\n";
  for (const configapi::SettingInfo& s : configapi::SettingsTable()) {
    // An empty default is shown as a pair of quotes, so the column is not blank.
    out += base::Sprintf("  %-30s %-8s %s\n", s.key, s.defaultText.empty() ? "\"\"" : s.defaultText, s.help);
  }
  out += std::string("\n  -h, --help   this text\n  --version    ") + cli::kVersionHelp +
         "\n\nExit status: 0 done (serve: stopped by a signal); 1 a token command failed (no such token, a\n"
         "name given before); 2 bad usage, or start-up failed (configuration, settings, the address in\n"
         "use, the database for a token command).\n";
  return out;
}

}  // namespace configserver
