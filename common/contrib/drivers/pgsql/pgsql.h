// pgsql: the PostgreSQL driver of kwildb, registered under "pgsql".
//
// GetConn builds a connection string from the node, connects and pings; there is no retry.
//
// The connection string (ConnString):
//   - a Link that is a libpq connection string or a postgres URL is the base; when Name is
//     set, every "dbname=..." in it is replaced by "dbname=" + Name. Timezone and Extra are
//     not applied.
//   - otherwise (no Link, or a Link in the framework's link form, whose fields the
//     configuration reader has already filled in) the fields give
//     "user=U password=P host=H port=N dbname=D sslmode=disable", then " timezone=Z" when
//     Timezone is set, then each pair of Extra (parsed as a query string) as " key=value",
//     ordered by key. A value that is empty or holds a blank, a single quote or a backslash is
//     written in libpq's quoted form ('it''s' as 'it\'s'), so it reads back unchanged.
//     Pairs that depend on the environment:
//       * a field left empty (User, Pass, Host, Port, Name) has no pair, so that libpq's own
//         defaults and environment apply (PGUSER, PGPASSWORD and the password file ~/.pgpass
//         or PGPASSFILE, PGHOST, PGPORT, PGDATABASE); an empty "key=" would shut them out;
//       * "sslmode=" takes PGSSLMODE when that is set and not empty, else "disable". An
//         "sslmode" pair of Extra comes later in the string and so wins over both.
//
// What reaches libpq (LibpqConnString): the same pairs, but keys that are not libpq
// connection keywords ("timezone", most Extra keys) go into `options` as "-c key=value", so
// the server applies them as run-time parameters; connect_timeout defaults to 10 seconds.
//
// A NUL byte anywhere (a field, a pair of Extra, the link) is refused: libpq would read the
// string only up to it.
//
// A node whose Link is in the framework's form has had the node fields its query string names
// (weight, role, name, pass, timezone, ...) set from it; those keys are not passed on again
// from Extra, so they never reach the server as run-time parameters ("role" would switch the
// session's role) and "timezone" is sent once.
//
// After connecting, GetConn asks the server whether the session uses TLS and which address the
// connection reached: a connection to an address outside the loopback range (127.0.0.0/8,
// ::1) without TLS gets one warning line per address for the life of the process. A Unix
// socket counts as local.
//
// GetConn parses the string as libpq will before connecting: a string libpq cannot parse
// fails with "failed to connect to database: invalid connection string: ..." in words of our
// own, since libpq's message quotes pieces of the string (and so of the password).
//
// Thread-safety: the driver holds no state; GetConn may run on any thread.
#pragma once

#include <memory>
#include <string>

#include "common/kwil/kwildb/kwildb.h"

namespace pgsql {

class DriverPgsql : public kwildb::Driver {
 public:
  // A new, pinged handle for `node`; on failure no handle and the error (an Extra that does
  // not parse: the parser's error, and nothing connects). Error texts hold no password.
  base::Result<std::shared_ptr<orm::DB>> GetConn(const kwildb::DatabaseNode& node) override;
};

// The connection string of `node`, as described above; an error when Extra does not parse or
// a NUL byte would reach the string.
base::Result<std::string> ConnString(const kwildb::DatabaseNode& node);

// The connection string handed to libpq for `node`.
base::Result<std::string> LibpqConnString(const kwildb::DatabaseNode& node);

// The sslmode of the field branch: PGSSLMODE when set and not empty, else "disable".
std::string DefaultSSLMode();

// Whether `address` (IPv4 or IPv6, as text) is in the loopback range.
bool IsLoopbackAddress(const std::string& address);

// The names this driver registers under.
inline const char* const kDriverNames[] = {"pgsql"};

// The module's start-up step: registers the one DriverPgsql under each of kDriverNames.
void Init();

}  // namespace pgsql
