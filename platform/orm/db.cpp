#include "platform/orm/db.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <pqxx/pqxx>
#include <pqxx/tablewriter>

#include "platform/base/format.h"
#include "platform/orm/ddl.h"
#include "platform/orm/sql_log.h"

namespace orm {
namespace {

std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string describe(const Query& q) { return q.name.empty() ? q.sql : q.name + ": " + q.sql; }

}  // namespace

const base::Error& ErrUniqueViolation() {
  static const base::Error kind = base::Error::New("unique violation");
  return kind;
}

const base::Error& ErrConnectionLost() {
  static const base::Error kind = base::Error::New("connection to the database lost");
  return kind;
}

const base::Error& ErrCommitUnknown() {
  static const base::Error kind = base::Error::New("outcome of the commit unknown");
  return kind;
}

struct DB::Conn {
  explicit Conn(const std::string& conninfo) : c(conninfo) {}
  pqxx::connection c;
};

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  static const RE2 kPair(R"((?i)(password\s*=\s*)('(?:[^'\\]|\\.)*'?|\S*))");
  static const RE2 kUrl(R"((?i)(postgres(?:ql)?://[^:/@\s]*:)[^@\s]*@)");
  RE2::GlobalReplace(&text, kPair, R"(\1xxxxx)");
  RE2::GlobalReplace(&text, kUrl, R"(\1xxxxx@)");
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 5)) {
      text.replace(at, s.size(), "xxxxx");
    }
  }
  return text;
}

DB::DB(std::unique_ptr<Conn> conn, std::vector<std::string> secrets)
    : conn_(std::move(conn)), secrets_(std::move(secrets)) {}

DB::~DB() = default;

base::Result<std::shared_ptr<DB>> DB::Open(const std::string& conninfo,
                                           std::vector<std::string> secrets) {
  std::unique_ptr<Conn> conn;
  try {
    conn = std::make_unique<Conn>(conninfo);
  } catch (const std::exception& e) {
    std::string text = ScrubSecrets(oneLine(e.what()), secrets);
    LogWarning(base::Sprintf("failed to connect to database: %s", text));
    return base::Errorf("failed to connect to database: %s", text);
  }
  std::shared_ptr<DB> db(new DB(std::move(conn), std::move(secrets)));
  if (base::Error err = db->Ping()) return err;
  return db;
}

base::Error DB::Failure(const std::exception& e) const {
  std::string text = ScrubSecrets(oneLine(e.what()), secrets_);
  // When the connection broke, the client library's own text hides that (it says the client
  // encoding cannot be read), so the loss is named first.
  if (!conn_->c.is_open()) text = "lost the connection to the database: " + text;
  if (dynamic_cast<const pqxx::in_doubt_error*>(&e) != nullptr) return base::Error::Wrap(text, ErrCommitUnknown());
  // The exception's type alone does not tell: a server that ends the session answers with an
  // error of its own (57P01) before it closes the connection, and a connection that breaks
  // during COPY is reported by the client library as a plain failure without SQLSTATE, while
  // the connection may still count as open. Only the server's own errors carry a SQLSTATE.
  bool lost = dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr || !conn_->c.is_open();
  const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e);
  if (sql != nullptr) {
    const std::string& state = sql->sqlstate();
    lost = lost || state.empty() || state.starts_with("08") || state.starts_with("57P");
  } else {
    lost = lost || dynamic_cast<const pqxx::failure*>(&e) != nullptr;
  }
  if (lost) return base::Error::Wrap(text, ErrConnectionLost());
  if (sql != nullptr && sql->sqlstate() == "23505") return base::Error::Wrap(text, ErrUniqueViolation());
  return base::Error::New(text);
}

base::Result<std::vector<Row>> DB::RunLogged(void* txp, const Query& q, const Params& params) {
  auto& tx = *static_cast<pqxx::transaction_base*>(txp);
  auto start = std::chrono::steady_clock::now();
  std::vector<Row> rows;
  base::Error failure;
  roundTrips_.fetch_add(1, std::memory_order_relaxed);
  try {
    pqxx::result r = params.empty() ? tx.exec(q.sql)
                                    : tx.exec_params(q.sql, pqxx::prepare::make_dynamic_params(params));
    rows.reserve(r.size());
    for (const auto& row : r) {
      Row out;
      out.reserve(row.size());
      for (const auto& field : row) {
        if (field.is_null()) {
          out.emplace_back(std::nullopt);
        } else {
          out.emplace_back(std::string(field.c_str(), field.size()));
        }
      }
      rows.push_back(std::move(out));
    }
  } catch (const std::exception& e) {
    failure = Failure(e);
  }
  LogStatement(StatementKind::kStatement, failure, std::chrono::steady_clock::now() - start, rows.size(),
               ScrubSecrets(describe(q), secrets_));
  if (failure) return failure;
  return rows;
}

base::Error DB::CopyLogged(void* txp, const CopyInto& target, std::string_view rows) {
  auto& tx = *static_cast<pqxx::transaction_base*>(txp);
  std::vector<std::string> columns;
  std::string list;
  for (const std::string& c : target.columns) {
    columns.push_back(QuoteIdent(c));
    list += (list.empty() ? "" : ",") + columns.back();
  }
  const Query q{"COPY " + QuoteIdent(target.table) + " (" + list + ") FROM STDIN", target.name};
  const size_t count = static_cast<size_t>(std::count(rows.begin(), rows.end(), '\n'));
  auto start = std::chrono::steady_clock::now();
  base::Error failure;
  roundTrips_.fetch_add(1, std::memory_order_relaxed);
  try {
    // The deprecated table writer is the client library's one way to send rows already in
    // COPY's text format; its successor takes one tuple per row and escapes every field again.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    pqxx::tablewriter writer(tx, QuoteIdent(target.table), columns.begin(), columns.end());
#pragma GCC diagnostic pop
    // The whole text goes as one piece: the server reads COPY data as a stream, not by line.
    if (!rows.empty()) writer.write_raw_line(std::string(rows));
    writer.complete();
  } catch (const std::exception& e) {
    failure = Failure(e);
  }
  LogStatement(StatementKind::kBulkCopy, failure, std::chrono::steady_clock::now() - start, count,
               ScrubSecrets(describe(q), secrets_));
  return failure;
}

base::Result<std::vector<Row>> DB::Rows(const Query& q, const Params& params) {
  std::lock_guard lock(mu_);
  try {
    pqxx::nontransaction tx(conn_->c);
    return RunLogged(&tx, q, params);
  } catch (const std::exception& e) {
    return Failure(e);
  }
}

base::Error DB::Transact(const std::function<base::Error(Tx&)>& body) {
  std::lock_guard lock(mu_);
  auto failed = [&](const std::exception& e) {
    base::Error err = Failure(e);
    LogWarning(base::Sprintf("%s\n[transaction]", err.Message()));
    return err;
  };
  std::optional<pqxx::work> work;
  try {
    roundTrips_.fetch_add(1, std::memory_order_relaxed);  // BEGIN
    work.emplace(conn_->c);
  } catch (const std::exception& e) {
    return failed(e);
  }
  Tx tx(*this, &*work);
  base::Error err;
  try {
    err = body(tx);
  } catch (const std::exception& e) {
    err = failed(e);
  }
  roundTrips_.fetch_add(1, std::memory_order_relaxed);  // COMMIT or ROLLBACK
  if (err) {
    try {
      work->abort();
    } catch (const std::exception&) {
      // The body's error says more than a rollback on a connection that is already gone.
    }
    return err;
  }
  try {
    work->commit();
  } catch (const std::exception& e) {
    return failed(e);
  }
  return {};
}

base::Result<std::vector<Row>> Tx::Rows(const Query& q, const Params& params) {
  return db_.RunLogged(work_, q, params);
}

base::Error Tx::Exec(const Query& q, const Params& params) {
  auto rows = Rows(q, params);
  return rows.ok() ? base::Error() : rows.error();
}

base::Error Tx::Copy(const CopyInto& target, std::string_view rows) { return db_.CopyLogged(work_, target, rows); }

base::Error DB::Exec(const Query& q, const Params& params) {
  auto rows = Rows(q, params);
  return rows.ok() ? base::Error() : rows.error();
}

base::Error DB::Ping() { return Exec({"SELECT 1", "ping"}); }

base::Error DB::SetKeepalive(std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
  std::lock_guard lock(mu_);
  const int fd = conn_->c.sock();
  if (fd < 0) return base::Error::New("no connection to the database");
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Errorf("read the connection's socket: %s", std::strerror(errno));
  }
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return {};
  const int on = 1;
  const int idleSeconds = static_cast<int>(idle.count());
  const int intervalSeconds = static_cast<int>(interval.count());
  const auto userTimeout = static_cast<unsigned>((idle + interval * probes) / std::chrono::milliseconds(1));
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) != 0) {
    return base::Errorf("set TCP keepalives on the connection: %s", std::strerror(errno));
  }
  return {};
}

namespace {

int OpenSessionPID(pqxx::connection& c) { return c.is_open() ? c.backendpid() : 0; }

}  // namespace

int DB::SessionPID() {
  std::lock_guard lock(mu_);
  return OpenSessionPID(conn_->c);
}

int Tx::SessionPID() { return OpenSessionPID(db_.conn_->c); }

}  // namespace orm
