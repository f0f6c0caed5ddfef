// The ORM's SQL log: warning lines on standard output.
//
// Reports failed statements (with their error) and statements slower than kSlowThreshold (with
// their duration), through the logger's warning line (layout and colour rule). Thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace orm {

inline constexpr std::chrono::milliseconds kSlowThreshold{200};

// Writes one warning line; `message` must already be free of secrets.
void LogWarning(const std::string& message);

}  // namespace orm
