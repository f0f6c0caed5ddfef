/*
 * Writes report lines to one stream. The event methods take mu_, ask Open() and flush before
 * releasing the lock, so a line has left the buffer even if the process ends soon after. The
 * cut-off is therefore called with mu_ held and must not call back into the report, which would
 * deadlock.
 */
#include "platform/check/report.h"

#include "platform/base/format.h"

namespace check {

std::string Report::Seconds(std::chrono::nanoseconds elapsed) {
  return base::Sprintf("%.2fs", std::chrono::duration<double>(elapsed).count());
}

void Report::Framed(std::string_view line) {
  // Caller holds mu_.
  if (mode_ == ReportMode::kFramed) std::fputc(0x16, out_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
}

void Report::Run(std::string_view name) {
  if (!verbose()) return;
  std::lock_guard lock(mu_);
  if (!Open()) return;
  Framed(base::Sprintf("=== RUN   %s", name));
  std::fflush(out_);
}

void Report::Entry(std::string_view entry) {
  std::lock_guard lock(mu_);
  if (!Open()) return;
  // Written without a frame byte or an added newline, whatever the mode; the runner decides
  // whether entries are sent here.
  std::fwrite(entry.data(), 1, entry.size(), out_);
  std::fflush(out_);
}

void Report::Pass(std::string_view name, std::chrono::nanoseconds elapsed) {
  if (!verbose()) return;
  std::lock_guard lock(mu_);
  if (!Open()) return;
  Framed(base::Sprintf("--- PASS: %s (%s)", name, Seconds(elapsed)));
  std::fflush(out_);
}

void Report::Fail(std::string_view name, std::chrono::nanoseconds elapsed, std::string_view entries) {
  std::lock_guard lock(mu_);
  if (!Open()) return;
  Framed(base::Sprintf("--- FAIL: %s (%s)", name, Seconds(elapsed)));
  // Still under the same lock, so nothing comes between the failure line and its entries.
  std::fwrite(entries.data(), 1, entries.size(), out_);
  std::fflush(out_);
}

void Report::Final(bool passed) {
  std::lock_guard lock(mu_);
  if (!Open()) return;
  Framed(passed ? "PASS" : "FAIL");
  std::fflush(out_);
}

void Report::Text(std::string_view text) {
  std::lock_guard lock(mu_);
  if (!Open()) return;
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace check
