// orm::DB: the handle on one PostgreSQL database, one connection under a mutex.
//
// Statements run one at a time on the connection; each is logged by the SQL log rules of
// sql_log.h (failed statements with their error, slow ones with their duration). Every error
// text that leaves this class has passwords scrubbed (see ScrubSecrets). Failures a caller may
// act on carry one of the kinds below as their cause.
//
// Every connection declares its client encoding UTF-8 (all text of this system is UTF-8,
// whatever the database's own encoding is) and, unless the connection string names one, the
// program's name as its application name (so that other sessions can tell who holds a lock).
//
// Error texts are one line: the server's DETAIL, HINT and CONTEXT lines are joined into it
// ("ERROR:  ...; DETAIL:  ..."), its LINE/caret lines dropped.
//
// A connection that breaks (the server restarted, or ended the session) is reopened by the
// client library when a later call needs it: a new session, without the old one's session
// state (advisory locks, SET values). SessionPID tells sessions apart. The error of the call
// that finds the connection broken reads "lost the connection to the database: REASON", the
// reason being the client library's account of the break.
//
// Thread-safety: a DB may be shared by threads; calls are serialised. Handles are kept for
// the life of the process (the connection closes only when the last reference goes).
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace orm {

// One SQL statement with a name the log can show ("create table", "pg_tables.exists").
// A prepared query is parsed and planned once per session under its name, then only executed:
// for statements a server runs again and again. Its name must not be given to another text on
// the same handle (the call fails), and it is prepared again in a session that replaced a
// broken one.
struct Query {
  std::string sql;
  std::string name;
  bool prepared = false;
};

// A result row: one text per column, nothing for NULL.
using Row = std::vector<std::optional<std::string>>;
using Params = std::vector<std::optional<std::string>>;

// A COPY ... FROM STDIN: the table and the columns each row gives, in order, as plain names
// (they are quoted here); the table's other columns take their defaults.
struct CopyInto {
  std::string table;
  std::vector<std::string> columns;
  std::string name;  // for the log
};

// The rows of COPY ... TO STDOUT, one at a time: the row in COPY's text format, without its
// line feed.
using CopyLine = std::function<base::Error(const std::string& row)>;
// Sends rows to COPY ... FROM STDIN: whole rows, each ending in a line feed, as many at a time
// as the caller likes.
using CopySend = std::function<base::Error(std::string_view rows)>;

// Kinds of failure, kept as the cause of the error a call returns (test with err.Is(kind));
// the message stays the server's or the client's own text.
// A unique index refused a row (SQLSTATE 23505).
const base::Error& ErrUniqueViolation();
// The connection broke, the server ended the session or is shutting down (SQLSTATE classes 08
// and 57P), or the client library failed without a server error. Inside Transact before COMMIT
// was sent, nothing of the transaction is stored; a statement run alone by Rows/Exec may or
// may not have taken effect.
const base::Error& ErrConnectionLost();
// The connection broke while COMMIT was under way: the transaction may or may not be stored.
const base::Error& ErrCommitUnknown();
// A lock was not granted within the session's lock_timeout (SQLSTATE 55P03).
const base::Error& ErrLockNotAvailable();
// The statement was cancelled (SQLSTATE 57014: a cancel request, see DB::Cancel, or
// statement_timeout).
const base::Error& ErrCanceled();

class Tx;

class DB {
 public:
  // Connects with the libpq connection string `conninfo` and verifies the connection with a
  // ping. `secrets` (passwords) are scrubbed from any error text. On failure the error is
  // returned and not logged (the caller reports it, once); nothing is retried.
  static base::Result<std::shared_ptr<DB>> Open(const std::string& conninfo,
                                                std::vector<std::string> secrets);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs `q` with positional parameters ($1, $2, ...); returns the rows, or the error.
  base::Result<std::vector<Row>> Rows(const Query& q, const Params& params = {});
  // Runs `q`, discarding any rows.
  base::Error Exec(const Query& q, const Params& params = {});
  // SELECT 1.
  base::Error Ping();

  // Runs `body` inside one transaction, holding the connection for the whole body. Commits
  // when `body` returns no error; otherwise (or when it throws) rolls back and returns the
  // error. A failed commit is returned too (ErrCommitUnknown when its outcome is unknown).
  base::Error Transact(const std::function<base::Error(Tx&)>& body);

  // Bounds how long a call waits on a peer that went silent (a frozen network, a vanished
  // host): TCP keepalive probes after `idle` without traffic, then every `interval`, and the
  // connection given up (the call fails with ErrConnectionLost) once `idle` + `probes` ×
  // `interval` pass without an answer or an acknowledgement of data sent (TCP_USER_TIMEOUT).
  // For the current socket only (a reopened connection has none); a Unix-domain socket needs
  // none and is left alone.
  base::Error SetKeepalive(std::chrono::seconds idle, std::chrono::seconds interval, int probes);

  // The server process of the current session; 0 while the connection is broken or not yet
  // reopened. A reopened connection is another session, with another process.
  int SessionPID();

  // The database's encoding as the server announced it at connection ("UTF8", "LATIN1", ...);
  // empty while the connection is broken.
  std::string ServerEncoding();

  // How the current connection reached its server, as the client library knows it (no round
  // trip): whether it uses TLS, and the server's IP address (empty over a Unix-domain socket,
  // and while the connection is broken).
  struct Transport {
    bool tls = false;
    std::string address;
  };
  Transport Reached();

  // Asks the server to cancel the statement running on this handle, if any; from any thread,
  // without waiting for the handle's mutex. The statement fails with ErrCanceled; nothing runs
  // afterwards on its account. A request that finds nothing running does nothing.
  void Cancel();

  // Messages sent to the server so far (each statement, BEGIN and COMMIT count one), for
  // measurements.
  uint64_t RoundTrips() const { return roundTrips_.load(std::memory_order_relaxed); }

 private:
  friend class Tx;
  struct Conn;  // the client connection
  DB(std::unique_ptr<Conn> conn, std::vector<std::string> secrets);
  // Runs `q` in `tx` (a pqxx transaction), logging as the SQL log says.
  base::Result<std::vector<Row>> RunLogged(void* tx, const Query& q, const Params& params);
  // The name under which prepared query `q` runs, defining it on first use (throws when the
  // name was defined with another text). Requires mu_.
  const std::string& Prepare(const Query& q);
  base::Error CopyLogged(void* tx, const CopyInto& target, const std::function<base::Error(const CopySend& send)>& body);
  base::Error CopyOutLogged(void* tx, const Query& select, const CopyLine& each);
  // The error for an exception of the client library: scrubbed, one line, with its kind.
  base::Error Failure(const std::exception& e) const;

  std::mutex mu_;
  std::unique_ptr<Conn> conn_;
  std::vector<std::string> secrets_;
  std::atomic<uint64_t> roundTrips_{0};
};

// Statements inside DB::Transact; valid only during the body.
class Tx {
 public:
  base::Result<std::vector<Row>> Rows(const Query& q, const Params& params = {});
  base::Error Exec(const Query& q, const Params& params = {});
  // Sends `rows` to COPY `target` FROM STDIN in COPY's text format: one row per line, each
  // ending in a line feed, fields separated by tabs and escaped with AppendCopyField
  // (text_format.h), \N for NULL. All rows are stored or none: a refused row fails the COPY,
  // and the transaction must then end. Logged like a statement, with its number of rows; one
  // round trip however many rows.
  base::Error Copy(const CopyInto& target, std::string_view rows);
  // As Copy, for rows made as they go: `body` calls `send` with the next rows as often as it
  // likes, then returns. Memory does not grow with the number of rows. An error of `body` or
  // of the server ends the COPY and is returned; the transaction must then end.
  base::Error CopyStream(const CopyInto& target, const std::function<base::Error(const CopySend& send)>& body);
  // Runs COPY (`select`) TO STDOUT and hands each row to `each` as it arrives, in the order
  // the query gives them; memory does not grow with the number of rows. An error of `each`
  // stops the handing out (the rest of the rows is read and dropped) and is returned. Logged
  // like a statement, with its number of rows.
  base::Error CopyOut(const Query& select, const CopyLine& each);
  // Runs `body` in a savepoint of this transaction, with a Tx of its own (the only one to use
  // meanwhile). When `body` returns an error, throws, or a statement in it fails, everything it
  // did is undone, the transaction goes on, and the error is returned; otherwise its work stays
  // part of the transaction. Savepoints nest.
  base::Error Savepoint(const std::function<base::Error(Tx&)>& body);
  // DB::SessionPID of the session the transaction runs in.
  int SessionPID();

 private:
  friend class DB;
  Tx(DB& db, void* work) : db_(db), work_(work) {}
  DB& db_;
  void* work_;
};

// `text` with every "password=value" (plain or quoted), the password of a postgres URL, and
// each non-empty text of `secrets` replaced by "xxxxx".
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace orm
