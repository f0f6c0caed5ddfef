// orm::DB: the handle on one PostgreSQL database, one connection under a mutex.
//
// Statements run one at a time on the connection; each is logged by the SQL log rules of
// sql_log.h (failed statements with their error, slow ones with their duration). Every error
// text that leaves this class has passwords scrubbed (see ScrubSecrets).
//
// Thread-safety: a DB may be shared by threads; calls are serialised. Handles are kept for
// the life of the process (the connection closes only when the last reference goes).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace orm {

// One SQL statement with a name the log can show ("create table", "pg_tables.exists").
struct Query {
  std::string sql;
  std::string name;
};

// A result row: one text per column, nothing for NULL.
using Row = std::vector<std::optional<std::string>>;
using Params = std::vector<std::optional<std::string>>;

class DB {
 public:
  // Connects with the libpq connection string `conninfo` and verifies the connection with a
  // ping. `secrets` (passwords) are scrubbed from any error text. On failure the SQL log gets
  // the failure and the error is returned; nothing is retried.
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

 private:
  struct Conn;  // the client connection
  DB(std::unique_ptr<Conn> conn, std::vector<std::string> secrets);

  std::mutex mu_;
  std::unique_ptr<Conn> conn_;
  std::vector<std::string> secrets_;
};

// `text` with every "password=value" (plain or quoted), the password of a postgres URL, and
// each non-empty text of `secrets` replaced by "xxxxx".
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace orm
