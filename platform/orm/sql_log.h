// The ORM's SQL log: warning lines on standard output.
//
// Reports failed statements (with their error) and slow ones (with their duration), through
// the logger's warning line (layout and colour rule). A statement is slow when it takes
// kSlowThreshold or more:
//   SLOW SQL >= 200ms
//   [250.117ms] [rows:1] name: SELECT ...
// A bulk copy (COPY ... FROM STDIN or TO STDOUT) is measured per row instead, since its time grows with
// the rows it carries: it is slow when it averages kSlowCopyRow or more per row (and takes
// kSlowThreshold or more in all), so that an ordinary copy of thousands of rows is not
// reported while one held up by a lock or a struggling server is:
//   SLOW COPY >= 100us per row
//   [912.004ms] [rows:5000] [182.401us per row] name: COPY ...
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/base/error.h"

namespace orm {

inline constexpr std::chrono::milliseconds kSlowThreshold{200};
inline constexpr std::chrono::microseconds kSlowCopyRow{100};

enum class StatementKind {
  kStatement,  // one statement, measured as a whole
  kBulkCopy,   // COPY ... FROM STDIN or TO STDOUT, measured per row
};

// Whether a statement of `kind` that took `elapsed` for `rows` rows is reported as slow.
bool IsSlow(StatementKind kind, std::chrono::steady_clock::duration elapsed, size_t rows);

// Writes the line of a statement that failed (with `failure`) or was slow; nothing for one
// that succeeded in time. `what` (the statement's name and text) must be free of secrets.
void LogStatement(StatementKind kind, const base::Error& failure, std::chrono::steady_clock::duration elapsed,
                  size_t rows, const std::string& what);

// Writes one warning line; `message` must already be free of secrets.
void LogWarning(const std::string& message);

}  // namespace orm
