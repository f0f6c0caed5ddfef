/*
 * Keeps one libpq session subscribed to notification channels and hands what arrives to the caller
 * as plain structs. Open connects, sets the keepalive and issues every LISTEN before it constructs
 * the object, so a Listener in the caller's hands is already subscribed. Wait drains libpq's
 * queue, polls the socket, then drains again.
 */
#include "platform/orm/listener.h"

#include <errno.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cstring>

#include "platform/base/format.h"
#include "platform/orm/db.h"
#include "platform/orm/ddl.h"
#include "platform/orm/keepalive.h"

namespace orm {

struct Listener::Conn {
  PGconn* pg = nullptr;
  ~Conn() {
    if (pg != nullptr) PQfinish(pg);
  }
};

namespace {

// libpq's message as one line, without its trailing line feed.
std::string MessageOf(PGconn* pg, const std::vector<std::string>& secrets) {
  std::string text = pg != nullptr ? PQerrorMessage(pg) : "out of memory";
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return ScrubSecrets(text, secrets);
}

}  // namespace

Listener::Listener(std::unique_ptr<Conn> conn, std::vector<std::string> secrets, int pid)
    : conn_(std::move(conn)), secrets_(std::move(secrets)), pid_(pid) {}

// Defined here because deleting conn_ needs the complete Conn, which the header only declares.
Listener::~Listener() = default;

base::Result<std::unique_ptr<Listener>> Listener::Open(const std::string& conninfo, std::vector<std::string> secrets,
                                                       const std::vector<std::string>& channels) {
  const std::string program = program_invocation_short_name != nullptr ? program_invocation_short_name : "kwil";
  // The string is expanded in place of "dbname"; the pairs after it override or add to it.
  const char* keys[] = {"dbname", "client_encoding", "fallback_application_name", nullptr};
  const char* values[] = {conninfo.c_str(), "UTF8", program.c_str(), nullptr};
  auto conn = std::make_unique<Conn>();
  conn->pg = PQconnectdbParams(keys, values, 1);
  if (conn->pg == nullptr || PQstatus(conn->pg) != CONNECTION_OK) {
    return base::Errorf("listen for notifications: failed to connect to database: %s", MessageOf(conn->pg, secrets));
  }
  // Set before the LISTEN commands, so that a server going silent during them is noticed too: 10 +
  // 3 × 3 = 19 s.
  if (base::Error err = SetSocketKeepalive(PQsocket(conn->pg), std::chrono::seconds(10), std::chrono::seconds(3), 3)) {
    return base::Errorf("listen for notifications: %w", err);
  }
  for (const std::string& channel : channels) {
    PGresult* r = PQexec(conn->pg, ("LISTEN " + QuoteIdent(channel)).c_str());
    const bool ok = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) return base::Errorf("listen for notifications on %s: %s", channel, MessageOf(conn->pg, secrets));
  }
  // Read before the call below, where conn may be moved away before the other arguments are
  // evaluated.
  const int pid = PQbackendPID(conn->pg);
  return std::unique_ptr<Listener>(new Listener(std::move(conn), std::move(secrets), pid));
}

base::Result<std::vector<Notification>> Listener::Wait(std::chrono::milliseconds timeout, int wakeFd) {
  std::vector<Notification> out;
  auto take = [&] {
    while (PGnotify* n = PQnotifies(conn_->pg)) {
      out.push_back({n->relname != nullptr ? n->relname : "", n->extra != nullptr ? n->extra : "", n->be_pid});
      PQfreemem(n);
    }
  };
  // libpq may have queued notifications while reading other replies; the socket need not turn
  // readable for those, so they are taken before polling.
  take();
  if (!out.empty()) return out;
  pollfd fds[2] = {{PQsocket(conn_->pg), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  if (fds[0].fd < 0) return base::Errorf("lost the connection to the database: %s", MessageOf(conn_->pg, secrets_));
  // A negative timeout would make poll wait forever, so -5 ms becomes 0; without a wakeFd only the
  // first entry is passed.
  const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(0, timeout.count())));
  if (n < 0 && errno != EINTR) return base::Errorf("wait for notifications: %s", std::strerror(errno));
  // Accepts any event, not just POLLIN, so that a hang-up or socket error also reaches
  // PQconsumeInput and is reported.
  if (n > 0 && fds[0].revents != 0) {
    if (PQconsumeInput(conn_->pg) == 0 || PQstatus(conn_->pg) != CONNECTION_OK) {
      return base::Errorf("lost the connection to the database: %s", MessageOf(conn_->pg, secrets_));
    }
    take();
  }
  return out;
}

}  // namespace orm
