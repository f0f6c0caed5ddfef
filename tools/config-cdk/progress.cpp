#include "tools/config-cdk/progress.h"

#include <unistd.h>

#include <string>

namespace configcdk {

Progress::Progress(FILE* out, int64_t total)
    : out_(out), total_(total), enabled_(total >= kLargeCount && isatty(fileno(out)) == 1) {}

void Progress::Update(int64_t done) {
  if (!enabled_ || total_ <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && done < total_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  constexpr int kWidth = 20;
  const int filled = static_cast<int>(done * kWidth / total_);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kWidth, '.');
  std::fprintf(out_, "\r[%s] %3d%%  %lld/%lld codes", bar.c_str(), static_cast<int>(done * 100 / total_),
               static_cast<long long>(done), static_cast<long long>(total_));
  std::fflush(out_);
  drawn_ = true;
}

void Progress::Clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace configcdk
