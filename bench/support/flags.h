// The benchmark programs' own flags (--name=N), taken out of argv before Google Benchmark
// reads the rest.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace benchsupport {

struct IntFlag {
  const char* prefix;  // "--calls="
  int64_t* value;
  int64_t min;
};

// Takes every argument that starts with one of the flags' prefixes out of argv (argc adjusted)
// and stores its value. False, with a message on standard error naming `program`, for a value
// that is not a whole number of at least the flag's minimum.
inline bool TakeIntFlags(const char* program, int* argc, char** argv, std::initializer_list<IntFlag> flags) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    bool mine = false;
    for (const IntFlag& f : flags) {
      const size_t n = std::strlen(f.prefix);
      if (std::strncmp(argv[i], f.prefix, n) != 0) continue;
      char* end = nullptr;
      const long long v = std::strtoll(argv[i] + n, &end, 10);
      if (end == argv[i] + n || *end != '\0' || v < f.min) {
        std::fprintf(stderr, "%s: %s wants a whole number of at least %lld\n", program, argv[i],
                     static_cast<long long>(f.min));
        return false;
      }
      *f.value = v;
      mine = true;
    }
    if (!mine) argv[out++] = argv[i];
  }
  *argc = out;
  return true;
}

}  // namespace benchsupport
