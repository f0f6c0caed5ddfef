/*
 * Checks code generation two ways: a helper runs a code source a hundred times against a length
 * and alphabet rule, and a scripted run of buildUniqueCodes has codes and order known in advance.
 * Text is walked by code point, the decoder reporting how far to step.
 */
#include "modules/config/service/cdk_test.h"

#include <vector>

#include "modules/config/service/cdk.h"
#include "platform/base/utf8.h"

namespace service {

bool containsRune(std::string_view value, char32_t target) {
  // DecodeRune sets size before the step reads it, so a multi-byte character advances i by its
  // full length.
  for (size_t i = 0, size; i < value.size(); i += size) {
    if (base::DecodeRune(value.substr(i), size) == target) return true;
  }
  return false;
}

void checkSixteenCharCodes(check::T& t, const std::function<std::string()>& generate) {
  for (int i = 0; i < 100; ++i) {
    const std::string code = generate();
    if (code.size() != 16) {
      t.Fatalf("expected code length %d, got %d", 16, code.size());
    }
    for (size_t at = 0, size; at < code.size(); at += size) {
      const char32_t r = base::DecodeRune(std::string_view(code).substr(at), size);
      if (!containsRune(kCodeAlphabet, r)) {
        t.Fatalf("unexpected character %q in code %q", r, code);
      }
    }
  }
}

void TestGenerate16CharSecure(check::T& t) { checkSixteenCharCodes(t, Generate16CharSecure); }

void TestBuildUniqueCodesSkipsDuplicatesAndExisting(check::T& t) {
  // Three codes are wanted: the repeated DUPLICATE and the stored EXISTING are dropped, so
  // VALID-000000001 and VALID-000000002 fill the other two places.
  const std::vector<std::string> sequence = {
      "DUPLICATE-000001", "DUPLICATE-000001", "EXISTING-000001",
      "VALID-000000001",  "VALID-000000002",  "VALID-000000003",
      "VALID-000000004",  "VALID-000000005",  "VALID-000000006",
  };
  size_t index = 0;
  const CodeGenerator generator = [&]() -> base::Result<std::string> {
    // Running out yields an error instead of a read past the end of sequence.
    if (index < sequence.size()) return sequence[index++];
    return base::Error::New("generator exhausted");
  };
  // The answer ignores which codes were asked about, so the result does not depend on how lookups
  // are grouped.
  const CodeExistsFunc exists = [](const std::vector<std::string>&) -> base::Result<CodeSet> {
    return CodeSet{"EXISTING-000001"};
  };

  base::Result<std::vector<std::string>> codes = buildUniqueCodes(3, generator, exists);
  if (!codes.ok()) {
    t.Fatalf("buildUniqueCodes returned error: %v", codes.error());
  }
  if (codes->size() != 3) {
    t.Fatalf("expected 3 codes, got %d", codes->size());
  }
  // A code the generator yields twice is taken once, at its first occurrence.
  const std::vector<std::string> want = {"DUPLICATE-000001", "VALID-000000001", "VALID-000000002"};
  for (size_t i = 0; i < want.size(); ++i) {
    if ((*codes)[i] != want[i]) {
      t.Fatalf("expected code %q at index %d, got %q", want[i], i, (*codes)[i]);
    }
  }
}

}  // namespace service
