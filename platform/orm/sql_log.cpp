/*
 * Turns the outcome of one statement into at most one warning. A failure is reported as such
 * however long it took, and only a success is judged by IsSlow, so a quick success writes nothing.
 */
#include "platform/orm/sql_log.h"

#include <algorithm>

#include "platform/base/format.h"
#include "platform/log/log.h"

namespace orm {

bool IsSlow(StatementKind kind, std::chrono::steady_clock::duration elapsed, size_t rows) {
  if (elapsed < kSlowThreshold) return false;
  if (kind == StatementKind::kStatement) return true;
  // Zero rows count as one, which avoids a division by zero. A copy taking 250ms is not slow over
  // 5000 rows (50us each) but is over 2000 (125us each).
  return elapsed / std::max<size_t>(rows, 1) >= kSlowCopyRow;
}

void LogStatement(StatementKind kind, const base::Error& failure, std::chrono::steady_clock::duration elapsed,
                  size_t rows, const std::string& what) {
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  if (failure) {
    LogWarning(base::Sprintf("%s\n[%.3fms] [rows:0] %s", failure.Message(), ms, what));
  } else if (IsSlow(kind, elapsed, rows)) {
    if (kind == StatementKind::kStatement) {
      LogWarning(base::Sprintf("SLOW SQL >= 200ms\n[%.3fms] [rows:%d] %s", ms, rows, what));
    } else {
      const double perRow = ms * 1000 / static_cast<double>(std::max<size_t>(rows, 1));
      LogWarning(base::Sprintf("SLOW COPY >= 100us per row\n[%.3fms] [rows:%d] [%.3fus per row] %s", ms, rows,
                               perRow, what));
    }
  }
}

void LogWarning(const std::string& message) { logging::WriteWarning(message); }

}  // namespace orm
