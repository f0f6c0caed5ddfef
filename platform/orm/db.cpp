#include "platform/orm/db.h"

#include <re2/re2.h>

#include <chrono>
#include <pqxx/pqxx>

#include "platform/base/format.h"
#include "platform/orm/sql_log.h"

namespace orm {
namespace {

std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string describe(const Query& q) { return q.name.empty() ? q.sql : q.name + ": " + q.sql; }

// The text of a failure on `c`. When the connection broke, the client library's own text
// hides that (it says the client encoding cannot be read), so the loss is named first.
std::string failureText(const std::exception& e, const pqxx::connection_base& c,
                        const std::vector<std::string>& secrets) {
  std::string text = ScrubSecrets(oneLine(e.what()), secrets);
  return c.is_open() ? text : "lost the connection to the database: " + text;
}

}  // namespace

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
    failure = base::Errorf("%s", failureText(e, tx.conn(), secrets_));
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::string what = ScrubSecrets(describe(q), secrets_);
  if (failure) {
    LogWarning(base::Sprintf("%s\n[%.3fms] [rows:0] %s", failure.Message(), ms, what));
    return failure;
  }
  if (elapsed >= kSlowThreshold) {
    LogWarning(base::Sprintf("SLOW SQL >= 200ms\n[%.3fms] [rows:%d] %s", ms, rows.size(), what));
  }
  return rows;
}

base::Result<std::vector<Row>> DB::Rows(const Query& q, const Params& params) {
  std::lock_guard lock(mu_);
  try {
    pqxx::nontransaction tx(conn_->c);
    return RunLogged(&tx, q, params);
  } catch (const std::exception& e) {
    return base::Errorf("%s", failureText(e, conn_->c, secrets_));
  }
}

base::Error DB::Transact(const std::function<base::Error(Tx&)>& body) {
  std::lock_guard lock(mu_);
  try {
    roundTrips_.fetch_add(1, std::memory_order_relaxed);  // BEGIN
    pqxx::work work(conn_->c);
    Tx tx(*this, &work);
    base::Error err = body(tx);
    roundTrips_.fetch_add(1, std::memory_order_relaxed);  // COMMIT or ROLLBACK
    if (err) {
      work.abort();
      return err;
    }
    work.commit();
    return {};
  } catch (const std::exception& e) {
    std::string text = failureText(e, conn_->c, secrets_);
    LogWarning(base::Sprintf("%s\n[transaction]", text));
    return base::Errorf("%s", text);
  }
}

base::Result<std::vector<Row>> Tx::Rows(const Query& q, const Params& params) {
  return db_.RunLogged(work_, q, params);
}

base::Error Tx::Exec(const Query& q, const Params& params) {
  auto rows = Rows(q, params);
  return rows.ok() ? base::Error() : rows.error();
}

base::Error DB::Exec(const Query& q, const Params& params) {
  auto rows = Rows(q, params);
  return rows.ok() ? base::Error() : rows.error();
}

base::Error DB::Ping() { return Exec({"SELECT 1", "ping"}); }

namespace {

int OpenSessionPID(pqxx::connection& c) { return c.is_open() ? c.backendpid() : 0; }

}  // namespace

int DB::SessionPID() {
  std::lock_guard lock(mu_);
  return OpenSessionPID(conn_->c);
}

int Tx::SessionPID() { return OpenSessionPID(db_.conn_->c); }

}  // namespace orm
