#include "platform/orm/db.h"

#include <errno.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <pqxx/pqxx>
#include <pqxx/stream_from>
#include <pqxx/subtransaction>
#include <pqxx/tablewriter>

#include "platform/base/format.h"
#include "platform/orm/ddl.h"
#include "platform/orm/sql_log.h"

namespace orm {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The server's message as one line: "LINE n: ..." and caret lines (which point into the
// statement, logged apart) are dropped, continuation lines (indented) join their line with a
// blank, and the other lines (DETAIL, HINT, CONTEXT) join with "; ".
std::string oneLine(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const bool continued = !line.empty() && IsBlank(line.front());
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    if (line.empty() || line == "^") continue;
    if (line.starts_with("LINE ") && line.find(':') != std::string_view::npos) continue;
    if (!out.empty()) out += continued ? " " : "; ";
    out += line;
  }
  return out;
}

// libpq's text for a connection string: key=value pairs, quoted when needed.
std::string ConnValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string UrlValue(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// `conninfo` with the settings every connection of this system makes: client encoding UTF-8
// (the last setting of a key wins, so a different one given earlier is overridden) and the
// program's name as the fallback application name (one given in the string wins over it).
std::string WithSessionSettings(const std::string& conninfo) {
  const std::string program = program_invocation_short_name != nullptr ? program_invocation_short_name : "kwil";
  if (conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://")) {
    const char sep = conninfo.find('?') == std::string::npos ? '?' : '&';
    return conninfo + sep + "client_encoding=UTF8&fallback_application_name=" + UrlValue(program);
  }
  return conninfo + " client_encoding=UTF8 fallback_application_name=" + ConnValue(program);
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

const base::Error& ErrLockNotAvailable() {
  static const base::Error kind = base::Error::New("lock not available");
  return kind;
}

const base::Error& ErrCanceled() {
  static const base::Error kind = base::Error::New("statement cancelled");
  return kind;
}

const base::Error& ErrInterrupted() {
  static const base::Error kind = base::Error::New("interrupted");
  return kind;
}

namespace {

using std::chrono::milliseconds;

// The connection attempts of the process, and whether InterruptConnects has ended them.
struct ConnectGate {
  std::mutex mu;
  std::condition_variable cv;
  bool interrupted = false;  // InterruptConnects was called
  bool cutShort = false;     // an attempt failed for it
  int underWay = 0;
};

ConnectGate& Gate() {
  static auto* gate = new ConnectGate;  // lives as long as the process: detached attempts use it
  return *gate;
}

class ConnectInterruptedError : public pqxx::broken_connection {
 public:
  ConnectInterruptedError() : pqxx::broken_connection("interrupted while connecting") {}
};

// Connects as the client library's PQconnectdb does, but on a thread of its own, so that
// InterruptConnects ends the wait at once: the thread then finishes its attempt (bounded by
// connect_timeout) and closes whatever it opened. Throws as the client library does.
PGconn* ConnectInterruptibly(const std::string& options) {
  ConnectGate& gate = Gate();
  struct Attempt {
    PGconn* conn = nullptr;
    bool done = false;
    bool abandoned = false;
  };
  auto attempt = std::make_shared<Attempt>();
  std::unique_lock lock(gate.mu);
  if (gate.interrupted) {
    gate.cutShort = true;
    throw ConnectInterruptedError();
  }
  std::thread([attempt, options] {
    PGconn* conn = PQconnectdb(options.c_str());
    ConnectGate& gate = Gate();
    bool abandoned;
    {
      std::lock_guard lock(gate.mu);
      abandoned = attempt->abandoned;
      attempt->conn = conn;
      attempt->done = true;
    }
    gate.cv.notify_all();
    if (abandoned) PQfinish(conn);
  }).detach();
  ++gate.underWay;
  gate.cv.wait(lock, [&] { return attempt->done || gate.interrupted; });
  --gate.underWay;
  if (!attempt->done) {
    attempt->abandoned = true;
    gate.cutShort = true;
    throw ConnectInterruptedError();
  }
  PGconn* conn = attempt->conn;
  lock.unlock();
  if (conn == nullptr) throw std::bad_alloc();
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw pqxx::broken_connection(message);
  }
  return conn;
}

// The client library's way of connecting directly, keeping an eye on its libpq handle, which
// it does not hand out: for the reason a connection broke (libpq's error message, kept when
// the handle is closed), the parameters the server announced, and the cancel requests and the
// shutting down that another thread may do while this one waits for the server.
class TrackedConnect : public pqxx::connect_direct {
 public:
  explicit TrackedConnect(const std::string& options) : pqxx::connect_direct(options) {}
  ~TrackedConnect() noexcept override { Track(nullptr); }

  handle do_startconnect(handle orig) override {
    if (orig != nullptr) return orig;
    handle h = ConnectInterruptibly(options());
    Track(h);
    return h;
  }
  handle do_dropconnect(handle orig) noexcept override {
    Track(nullptr);
    return pqxx::connect_direct::do_dropconnect(orig);
  }
  handle do_disconnect(handle orig) noexcept override {
    Track(nullptr);
    return pqxx::connect_direct::do_disconnect(orig);
  }

  // libpq's account of why the connection broke: its error message, first line.
  std::string BreakReason() const {
    std::lock_guard lock(mu_);
    std::string text = handle_ != nullptr ? PQerrorMessage(handle_) : lastError_;
    return text.substr(0, text.find('\n'));
  }
  std::string Parameter(const char* name) const {
    std::lock_guard lock(mu_);
    const char* v = handle_ != nullptr && PQstatus(handle_) == CONNECTION_OK ? PQparameterStatus(handle_, name) : nullptr;
    return v != nullptr ? v : "";
  }
  DB::Transport Reached() const {
    std::lock_guard lock(mu_);
    if (handle_ == nullptr || PQstatus(handle_) != CONNECTION_OK) return {};
    const char* address = PQhostaddr(handle_);
    return {PQsslInUse(handle_) == 1, address != nullptr ? address : ""};
  }
  // Sends a cancel request from a thread of its own (over a frozen network it may never
  // arrive, and must not hold its caller); the future is ready once it was sent and taken.
  std::future<void> CancelAsync() {
    PGcancel* cancel = nullptr;
    {
      std::lock_guard lock(mu_);
      if (handle_ != nullptr) cancel = PQgetCancel(handle_);
    }
    std::packaged_task<void()> send([cancel] {
      if (cancel == nullptr) return;  // no connection: nothing to cancel
      char buf[256];
      (void)PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
    });
    std::future<void> sent = send.get_future();
    if (cancel == nullptr) {
      send();
    } else {
      std::thread(std::move(send)).detach();
    }
    return sent;
  }
  // Shuts the connection's socket down, so that a call waiting on it returns at once with the
  // connection broken; the client library closes the socket itself later.
  void Close() {
    std::lock_guard lock(mu_);
    const int fd = handle_ != nullptr ? PQsocket(handle_) : -1;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }

 private:
  void Track(handle h) noexcept {
    std::lock_guard lock(mu_);
    if (handle_ != nullptr && h == nullptr) lastError_ = PQerrorMessage(handle_);
    handle_ = h;
  }

  mutable std::mutex mu_;
  handle handle_ = nullptr;
  std::string lastError_;
};

// pqxx::connection with the policy above (the library's own connection types are this very
// template over their policies).
class TrackedConnection : public pqxx::connection_base {
 public:
  explicit TrackedConnection(const std::string& options)
      : pqxx::connection_base(policy_), options_(options), policy_(options_) {
    init();
  }
  ~TrackedConnection() noexcept { close(); }
  TrackedConnect& policy() { return policy_; }

 private:
  std::string options_;
  TrackedConnect policy_;
};

// pqxx's own words when it finds the connection gone; libpq knows the reason.
bool SaysOnlyNotConnected(const std::string& text) {
  return text.starts_with("Could not obtain client encoding") || text.starts_with("Connection to database failed");
}

}  // namespace

struct DB::Conn {
  explicit Conn(const std::string& conninfo) : c(conninfo) {}
  TrackedConnection c;
};

bool InterruptConnects() {
  ConnectGate& gate = Gate();
  bool underWay;
  {
    std::lock_guard lock(gate.mu);
    gate.interrupted = true;
    underWay = gate.underWay > 0;
  }
  gate.cv.notify_all();
  return underWay;
}

bool ConnectInterrupted() {
  ConnectGate& gate = Gate();
  std::lock_guard lock(gate.mu);
  return gate.cutShort;
}

namespace {

// The margin a round trip gets beyond the statement time-out: time for the server to notice
// the time-out and for its answer to come back.
milliseconds Margin(milliseconds timeout) {
  return std::clamp(timeout / 4, milliseconds(std::chrono::seconds(1)), milliseconds(std::chrono::seconds(15)));
}

// statement_timeout as the server shows it ("0", "500ms", "30s", "2min", "1h", "1d"; a bare
// number counts milliseconds); zero for what does not read.
milliseconds ReadTimeout(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 12) return milliseconds(0);
  const int64_t n = std::stoll(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  if (unit.empty() || unit == "ms") return milliseconds(n);
  if (unit == "s") return std::chrono::seconds(n);
  if (unit == "min") return std::chrono::minutes(n);
  if (unit == "h") return std::chrono::hours(n);
  if (unit == "d") return std::chrono::hours(24 * n);
  return milliseconds(0);
}

}  // namespace

// Watches the deadline of the round trip under way: once it passes, the statement is cancelled
// and the connection closed, so that the call waiting on the server returns. One thread, which
// sleeps until the deadline it knows of and is woken only for an earlier one.
class DB::Watchdog {
 public:
  explicit Watchdog(TrackedConnect& policy) : policy_(policy), thread_([this] { Loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Arm(std::chrono::steady_clock::time_point deadline, milliseconds timeout) {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
    timeout_ = timeout;
    fired_.reset();
    if (deadline < sleepingUntil_) cv_.notify_one();
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    deadline_.reset();
  }
  // Why the round trip under way was cut off; empty when it was not.
  std::string Fired() {
    std::lock_guard lock(mu_);
    return fired_.value_or("");
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!deadline_) {
        sleepingUntil_ = std::chrono::steady_clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() < *deadline_) {
        sleepingUntil_ = *deadline_;
        cv_.wait_until(lock, sleepingUntil_);
        continue;
      }
      // The server is taken for gone. Both steps return at once; the call's error learns why
      // from Fired(), which waits for this lock.
      deadline_.reset();
      fired_ = base::Sprintf("no answer within %v (the statement time-out of %v and a margin); the statement was "
                             "cancelled and the connection closed",
                             timeout_ + Margin(timeout_), timeout_);
      (void)policy_.CancelAsync();
      policy_.Close();
    }
  }

  TrackedConnect& policy_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::steady_clock::time_point sleepingUntil_ = std::chrono::steady_clock::time_point::max();
  milliseconds timeout_{0};
  std::optional<std::string> fired_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

// One round trip under the handle's mutex: counted, and watched while the session has a
// statement time-out.
class DB::RoundTrip {
 public:
  explicit RoundTrip(DB& db) : db_(db) {
    db.roundTrips_.fetch_add(1, std::memory_order_relaxed);
    const milliseconds timeout = db.StatementTimeout();
    if (timeout.count() <= 0) return;
    if (!db.watchdog_) db.watchdog_ = std::make_unique<Watchdog>(db.conn_->c.policy());
    db.watchdog_->Arm(std::chrono::steady_clock::now() + timeout + Margin(timeout), timeout);
    armed_ = true;
  }
  ~RoundTrip() {
    if (armed_) db_.watchdog_->Disarm();
  }
  RoundTrip(const RoundTrip&) = delete;
  RoundTrip& operator=(const RoundTrip&) = delete;

 private:
  DB& db_;
  bool armed_ = false;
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
    conn = std::make_unique<Conn>(WithSessionSettings(conninfo));
  } catch (const ConnectInterruptedError&) {
    return base::Error::Wrap("failed to connect to database: interrupted", ErrInterrupted());
  } catch (const std::exception& e) {
    std::string text = ScrubSecrets(oneLine(e.what()), secrets);
    LogWarning(base::Sprintf("failed to connect to database: %s", text));
    return base::Errorf("failed to connect to database: %s", text);
  }
  std::shared_ptr<DB> db(new DB(std::move(conn), std::move(secrets)));
  // The ping, which reads the session's statement time-out: the bound of its deadlines.
  auto timeout = db->Rows({"SELECT current_setting('statement_timeout')", "ping"});
  if (!timeout.ok()) return timeout.error();
  if (!timeout->empty() && !timeout->front().empty() && timeout->front()[0]) {
    db->statementTimeoutMs_.store(ReadTimeout(*timeout->front()[0]).count());
  }
  return db;
}

base::Error DB::Failure(const std::exception& e) const {
  std::string text = ScrubSecrets(oneLine(e.what()), secrets_);
  // A round trip the deadline cut off: the client library's words are of a closed socket.
  const std::string fired = watchdog_ ? watchdog_->Fired() : "";
  if (!fired.empty()) text = fired;
  // When the connection broke, the client library's own text hides that (it says the client
  // encoding cannot be read): the loss is named first, and libpq's reason replaces those words.
  if (!conn_->c.is_open()) {
    std::string reason = ScrubSecrets(conn_->c.policy().BreakReason(), secrets_);
    if (SaysOnlyNotConnected(text) && !reason.empty() && fired.empty()) text = reason;
    text = "lost the connection to the database: " + text;
  }
  if (dynamic_cast<const ConnectInterruptedError*>(&e) != nullptr) return base::Error::Wrap(text, ErrInterrupted());
  if (dynamic_cast<const pqxx::in_doubt_error*>(&e) != nullptr) return base::Error::Wrap(text, ErrCommitUnknown());
  // The exception's type alone does not tell: a server that ends the session answers with an
  // error of its own (57P01) before it closes the connection, and a connection that breaks
  // during COPY is reported by the client library as a plain failure without SQLSTATE, while
  // the connection may still count as open. Only the server's own errors carry a SQLSTATE.
  bool lost = dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr || !conn_->c.is_open() || !fired.empty();
  const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e);
  if (sql != nullptr) {
    const std::string& state = sql->sqlstate();
    lost = lost || state.empty() || state.starts_with("08") || state.starts_with("57P");
  } else {
    lost = lost || dynamic_cast<const pqxx::failure*>(&e) != nullptr;
  }
  if (lost) return base::Error::Wrap(text, ErrConnectionLost());
  if (sql != nullptr && sql->sqlstate() == "23505") return base::Error::Wrap(text, ErrUniqueViolation());
  if (sql != nullptr && sql->sqlstate() == "55P03") return base::Error::Wrap(text, ErrLockNotAvailable());
  if (sql != nullptr && sql->sqlstate() == "57014") return base::Error::Wrap(text, ErrCanceled());
  return base::Error::New(text);
}

base::Result<std::vector<Row>> DB::RunLogged(void* txp, const Query& q, const Params& params) {
  auto& tx = *static_cast<pqxx::transaction_base*>(txp);
  auto start = std::chrono::steady_clock::now();
  std::vector<Row> rows;
  base::Error failure;
  try {
    pqxx::result r;
    {
      RoundTrip trip(*this);
      r = params.empty() ? tx.exec(q.sql) : tx.exec_params(q.sql, pqxx::prepare::make_dynamic_params(params));
    }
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

base::Error DB::CopyLogged(void* txp, const CopyInto& target,
                           const std::function<base::Error(const CopySend& send)>& body) {
  auto& tx = *static_cast<pqxx::transaction_base*>(txp);
  std::vector<std::string> columns;
  std::string list;
  for (const std::string& c : target.columns) {
    columns.push_back(QuoteIdent(c));
    list += (list.empty() ? "" : ",") + columns.back();
  }
  const Query q{"COPY " + QuoteIdent(target.table) + " (" + list + ") FROM STDIN", target.name};
  size_t count = 0;
  auto start = std::chrono::steady_clock::now();
  base::Error failure, stopped;  // the server's or client library's; the body's own
  RoundTrip trip(*this);  // the whole COPY is one statement to the server
  try {
    // The deprecated table writer is the client library's one way to send rows already in
    // COPY's text format; its successor takes one tuple per row and escapes every field again.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    pqxx::tablewriter writer(tx, QuoteIdent(target.table), columns.begin(), columns.end());
#pragma GCC diagnostic pop
    // Each piece goes whole: the server reads COPY data as a stream, not by line. A failure to
    // send is the server's, handed back as a value so that the body can stop.
    stopped = body([&](std::string_view rows) -> base::Error {
      if (rows.empty() || failure) return failure;
      count += static_cast<size_t>(std::count(rows.begin(), rows.end(), '\n'));
      try {
        writer.write_raw_line(std::string(rows));
      } catch (const std::exception& e) {
        failure = Failure(e);
      }
      return failure;
    });
    if (stopped.Is(failure)) stopped = {};
    // Also after a failure of the body: the rows sent so far go nowhere, since the
    // transaction must end with the error, and the connection leaves COPY mode cleanly.
    if (!failure) writer.complete();
  } catch (const std::exception& e) {
    failure = Failure(e);
  }
  // Only the server's failures are the SQL log's; the body's own error is its caller's to tell.
  LogStatement(StatementKind::kBulkCopy, failure, std::chrono::steady_clock::now() - start, count,
               ScrubSecrets(describe(q), secrets_));
  return stopped ? stopped : failure;
}

base::Error DB::CopyOutLogged(void* txp, const Query& select, const CopyLine& each) {
  auto& tx = *static_cast<pqxx::transaction_base*>(txp);
  const Query q{"COPY (" + select.sql + ") TO STDOUT", select.name};
  size_t count = 0;
  auto start = std::chrono::steady_clock::now();
  base::Error failure, stopped;  // the server's or client library's; the callback's own
  RoundTrip trip(*this);  // the whole COPY is one statement to the server
  try {
    // The stream takes a table name and writes it into COPY as given, so a parenthesised
    // query serves as one.
    pqxx::stream_from stream(tx, "(" + select.sql + ")");
    std::string line;
    while (stream.get_raw_line(line)) {
      if (!line.empty() && line.back() == '\n') line.pop_back();  // the client library keeps the row's line feed
      ++count;
      if (stopped) continue;  // the rest is read and dropped, so the connection stays usable
      stopped = each(line);
    }
    stream.complete();
  } catch (const std::exception& e) {
    failure = Failure(e);
  }
  LogStatement(StatementKind::kBulkCopy, failure, std::chrono::steady_clock::now() - start, count,
               ScrubSecrets(describe(q), secrets_));
  return failure ? failure : stopped;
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
    RoundTrip trip(*this);  // BEGIN
    work.emplace(conn_->c);
  } catch (const std::exception& e) {
    return failed(e);
  }
  Tx tx(*this, static_cast<pqxx::transaction_base*>(&*work));
  base::Error err;
  try {
    err = body(tx);
  } catch (const std::exception& e) {
    err = failed(e);
  }
  RoundTrip trip(*this);  // COMMIT or ROLLBACK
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

base::Error Tx::Copy(const CopyInto& target, std::string_view rows) {
  return db_.CopyLogged(work_, target, [&](const CopySend& send) { return send(rows); });
}

base::Error Tx::CopyStream(const CopyInto& target, const std::function<base::Error(const CopySend& send)>& body) {
  return db_.CopyLogged(work_, target, body);
}

base::Error Tx::CopyOut(const Query& select, const CopyLine& each) { return db_.CopyOutLogged(work_, select, each); }

base::Error Tx::Savepoint(const std::function<base::Error(Tx&)>& body) {
  auto* parent = dynamic_cast<pqxx::dbtransaction*>(static_cast<pqxx::transaction_base*>(work_));
  if (parent == nullptr) return base::Error::New("savepoint outside a transaction");
  std::optional<pqxx::subtransaction> sub;
  try {
    DB::RoundTrip trip(db_);  // SAVEPOINT
    sub.emplace(*parent, "kwil_savepoint");
  } catch (const std::exception& e) {
    return db_.Failure(e);
  }
  Tx inner(db_, static_cast<pqxx::transaction_base*>(&*sub));
  base::Error err;
  try {
    err = body(inner);
  } catch (const std::exception& e) {
    err = db_.Failure(e);
  }
  DB::RoundTrip trip(db_);  // RELEASE or ROLLBACK TO
  if (err) {
    try {
      sub->abort();
    } catch (const std::exception&) {
      // The body's error says more; a broken connection fails the transaction anyway.
    }
    return err;
  }
  try {
    sub->commit();
  } catch (const std::exception& e) {
    return db_.Failure(e);
  }
  return {};
}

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

int OpenSessionPID(pqxx::connection_base& c) { return c.is_open() ? c.backendpid() : 0; }

}  // namespace

base::Error DB::SetStatementTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  try {
    RoundTrip trip(*this);
    // Kept by the client library, which sets it again on a reopened connection.
    conn_->c.set_variable("statement_timeout", std::to_string(std::max<int64_t>(0, timeout.count())));
  } catch (const std::exception& e) {
    return Failure(e);
  }
  statementTimeoutMs_.store(std::max<int64_t>(0, timeout.count()), std::memory_order_relaxed);
  return {};
}

void DB::BoundStatements(std::chrono::milliseconds timeout) {
  boundMs_.store(std::max<int64_t>(0, timeout.count()), std::memory_order_relaxed);
}

std::chrono::milliseconds DB::StatementTimeout() const {
  const int64_t bound = boundMs_.load(std::memory_order_relaxed);
  return std::chrono::milliseconds(bound > 0 ? bound : statementTimeoutMs_.load(std::memory_order_relaxed));
}

std::string DB::ServerEncoding() {
  std::lock_guard lock(mu_);
  return conn_->c.policy().Parameter("server_encoding");
}

void DB::Cancel() {
  // Normally the request is taken at once; a frozen network must not hold the caller long.
  (void)conn_->c.policy().CancelAsync().wait_for(std::chrono::seconds(2));
}

DB::Transport DB::Reached() {
  std::lock_guard lock(mu_);
  return conn_->c.policy().Reached();
}

int DB::SessionPID() {
  std::lock_guard lock(mu_);
  return OpenSessionPID(conn_->c);
}

int Tx::SessionPID() { return OpenSessionPID(db_.conn_->c); }

}  // namespace orm
