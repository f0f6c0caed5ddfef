// The work and memory a configuration file may cost, shared by the six formats. Internal to
// platform/config.
//
// A configuration file is at most kMaxFileBytes (LoadFile refuses larger ones before reading
// them), nested at most kMaxDepth levels, and holds at most kMaxValues values (every section,
// list and scalar counts one). A few settings need a few kilobytes; the limits leave room for
// far more and keep the worst file to about a second of work and some tens of megabytes.
// Where a library builds a tree of its own before we see it, its parser bounds that tree
// first (TOML: its keys and values, counted outside strings; YAML, whose scanner may buffer
// a whole flow collection: an upper bound of its nodes); JSON and YAML are built from their
// parsers' events and counted as they are read; every conversion counts exactly. Errors name
// the limit, never the input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace conf::internal {

inline constexpr int kMaxDepth = 128;
inline constexpr size_t kMaxValues = 100'000;
inline constexpr uintmax_t kMaxFileBytes = uintmax_t{1} << 20;  // 1 MiB

// Counts values and bounds the depth while a tree is built. Throws ParseFailure.
class Budget {
 public:
  // One more value at `depth` (0 for the top).
  void Enter(int depth);
  // Throws when `depth` exceeds kMaxDepth.
  static void CheckDepth(int depth);
  // `n` more values (a copy of a subtree), depth checked by the caller.
  void Count(size_t n);
  // Throws when an estimate of the values exceeds kMaxValues.
  static void CheckValues(size_t values);

 private:
  size_t values_ = 0;
};

}  // namespace conf::internal
