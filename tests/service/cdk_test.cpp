// Unit tests of the CDK code generator, the batch builder and the two checks' bodies.
#include "modules/config/service/cdk.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <set>
#include <thread>

#include "modules/config/service/cdk_test.h"
#include "platform/base/process.h"
#include "platform/check/check.h"

namespace service {
namespace {

class SourceGuard {
 public:
  ~SourceGuard() {
    TEST_SetByteSource(nullptr);
    TEST_SetUUIDSource(nullptr);
  }
};

// A byte source whose k-th draw (counted from 1) fails; the others cycle through `bytes`.
ByteSource FailOnDraw(int k, std::vector<uint8_t> bytes, int* draws, base::Error err) {
  return [=](uint8_t& out) mutable -> base::Error {
    ++*draws;
    if (*draws == k) return err;
    out = bytes[static_cast<size_t>(*draws - 1) % bytes.size()];
    return {};
  };
}

TEST(GenerateSecureCode, LengthsAndAlphabet) {
  for (int64_t length : {int64_t{0}, int64_t{-1}, int64_t{-9000}}) {
    base::Result<std::string> code = generateSecureCode(length);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, "");
  }
  for (int64_t length : {1, 16, 100}) {
    base::Result<std::string> code = generateSecureCode(length);
    ASSERT_TRUE(code.ok());
    ASSERT_EQ(code->size(), static_cast<size_t>(length));
    for (char c : *code) EXPECT_NE(kCodeAlphabet.find(c), std::string_view::npos) << c;
  }
  EXPECT_FALSE(generateSecureCode(int64_t{1} << 62).ok()) << "an absurd length is an error, not a crash";
}

TEST(GenerateSecureCode, NonPositiveLengthTouchesNoSource) {
  SourceGuard guard;
  int draws = 0;
  TEST_SetByteSource(FailOnDraw(1, {0}, &draws, base::Error::New("never")));
  EXPECT_EQ(*generateSecureCode(0), "");
  EXPECT_EQ(*generateSecureCode(-5), "");
  EXPECT_EQ(draws, 0);
}

TEST(GenerateSecureCode, DrawsLowSixBitsAndRedrawsAbove56) {
  SourceGuard guard;
  int draws = 0;
  // 0x40 -> 0 ('0'); 0xFF -> 63 redrawn; 57 redrawn; 0x38 -> 56 ('z'); 0x0A -> 10 ('A').
  TEST_SetByteSource(FailOnDraw(0, {0x40, 0xFF, 57, 0x38, 0x0A}, &draws, {}));
  base::Result<std::string> code = generateSecureCode(3);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, "0zA");
  EXPECT_EQ(draws, 5);
}

TEST(GenerateSecureCode, KthDrawFailureReturnsThatErrorAndNoCharacters) {
  SourceGuard guard;
  const base::Error err = base::Error::New("entropy source broken");
  for (int k : {1, 2, 9, 16}) {
    int draws = 0;
    TEST_SetByteSource(FailOnDraw(k, {1, 2, 3}, &draws, err));
    base::Result<std::string> code = generateSecureCode(16);
    ASSERT_FALSE(code.ok()) << k;
    EXPECT_EQ(code.error(), err) << "the very error of the source";
    EXPECT_EQ(draws, k) << "no draw after the failure";
  }
}

// Makes the operating system refuse entropy to this process from now on: getrandom and opening
// files (/dev/urandom) fail. False when the kernel offers no system-call filter.
bool DenyEntropy() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The real source failing, not the test hook: a forked child (whose generator must reseed from
// the operating system) is refused entropy. generateSecureCode returns the error and no code;
// Generate16CharSecure, whose UUID fallback fails too, stops with a fatal error.
TEST(GenerateSecureCode, RealSourceFailureReachesTheCaller) {
  ASSERT_TRUE(generateSecureCode(16).ok());  // the parent's generator is seeded and buffered
  enum Outcome { kAsExpected = 0, kCodeReturned = 1, kNoFatal = 2, kNoFilter = 3 };
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!DenyEntropy()) _exit(kNoFilter);
    const base::Result<std::string> code = generateSecureCode(16);
    if (code.ok() || code.error().Message().empty()) _exit(kCodeReturned);
    try {
      Generate16CharSecure();
      _exit(kNoFatal);
    } catch (const base::FatalError&) {
    }
    _exit(kAsExpected);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "no system-call filter in this kernel";
  EXPECT_NE(WEXITSTATUS(status), kCodeReturned) << "a failing source still gave a code";
  EXPECT_NE(WEXITSTATUS(status), kNoFatal) << "both sources failing did not stop the process";
  EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
}

TEST(Generate16CharSecure, UniformOverTheAlphabet) {
  constexpr int kCodes = 40000;  // 640000 characters, about 11228 per character
  std::map<char, int> counts;
  for (int i = 0; i < kCodes; ++i) {
    const std::string code = Generate16CharSecure();
    ASSERT_EQ(code.size(), 16u);
    for (char c : code) ++counts[c];
  }
  ASSERT_EQ(counts.size(), kCodeAlphabet.size());
  const double expected = kCodes * 16.0 / 57.0;
  double chi2 = 0;
  for (char c : kCodeAlphabet) {
    const double d = counts[c] - expected;
    chi2 += d * d / expected;
  }
  // 56 degrees of freedom: the 99.99th percentile is about 107. A modulo-biased or
  // truncated draw lands in the thousands.
  EXPECT_LT(chi2, 107.0);
}

TEST(Generate16CharSecure, FallsBackToUUIDDigits) {
  SourceGuard guard;
  int draws = 0;
  TEST_SetByteSource(FailOnDraw(5, {1}, &draws, base::Error::New("no entropy")));
  // The UUID text begins "6ba7b810": the code is the hex of those eight characters.
  TEST_SetUUIDSource([]() -> base::Result<std::array<uint8_t, 16>> {
    return std::array<uint8_t, 16>{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x41, 0xd1,
                                   0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  });
  EXPECT_EQ(Generate16CharSecure(), "3662613762383130");
  // With the real UUID source: 16 decimal digits in the pairs 30-39 and 61-66.
  TEST_SetUUIDSource(nullptr);
  for (int i = 0; i < 50; ++i) {
    draws = 0;
    const std::string code = Generate16CharSecure();
    ASSERT_EQ(code.size(), 16u);
    for (size_t p = 0; p < 16; p += 2) {
      const std::string pair = code.substr(p, 2);
      EXPECT_TRUE((pair >= "30" && pair <= "39") || (pair >= "61" && pair <= "66")) << code;
    }
  }
}

TEST(Generate16CharSecure, BothSourcesFailingIsFatal) {
  SourceGuard guard;
  int draws = 0;
  TEST_SetByteSource(FailOnDraw(1, {1}, &draws, base::Error::New("no entropy")));
  const base::Error uuidErr = base::Error::New("uuid: no entropy");
  TEST_SetUUIDSource([&]() -> base::Result<std::array<uint8_t, 16>> { return uuidErr; });
  try {
    Generate16CharSecure();
    FAIL() << "expected a fatal error";
  } catch (const base::FatalError& f) {
    EXPECT_EQ(f.error(), uuidErr);
  }
}

TEST(Generate16CharSecure, ConcurrentCallersGetDistinctCodes) {
  std::vector<std::set<std::string>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& set : perThread) {
    threads.emplace_back([&set] {
      for (int i = 0; i < 5000; ++i) set.insert(Generate16CharSecure());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& set : perThread) all.insert(set.begin(), set.end());
  EXPECT_EQ(all.size(), 20000u);
}

// A scripted generator over `codes` (then "generator exhausted"), counting its calls, and an
// existence test reporting `taken`, recording what it was asked.
struct Script {
  std::vector<std::string> codes;
  CodeSet taken;
  size_t calls = 0;
  std::vector<std::vector<std::string>> asked;

  CodeGenerator Generator() {
    return [this]() -> base::Result<std::string> {
      if (calls < codes.size()) return codes[calls++];
      ++calls;
      return base::Error::New("generator exhausted");
    };
  }
  CodeExistsFunc Exists() {
    return [this](const std::vector<std::string>& c) -> base::Result<CodeSet> {
      asked.push_back(c);
      return taken;
    };
  }
};

std::vector<std::string> Seq(const std::string& prefix, int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}

TEST(BuildUniqueCodes, Cases) {
  struct Case {
    const char* name;
    int64_t count;
    std::vector<std::string> codes;
    CodeSet taken;
    std::vector<std::string> want;  // empty with wantErr
    bool wantErr;
    size_t wantCalls;
    std::vector<size_t> batchSizes;
  };
  const std::vector<Case> cases = {
      {"zero count", 0, Seq("c", 9), {}, {}, false, 0, {}},
      {"negative count", -3, Seq("c", 9), {}, {}, false, 0, {}},
      {"count 1 draws 5", 1, Seq("c", 9), {}, {"c1"}, false, 5, {5}},
      {"count 3 draws 7, keeps first 3", 3, Seq("c", 9), {}, {"c1", "c2", "c3"}, false, 7, {7}},
      {"repeat in a row counted once", 3, {"a", "a", "b", "c", "d", "e", "f", "g"}, {}, {"a", "b", "c"}, false, 8, {7}},
      {"taken codes skipped", 3, Seq("c", 7), {"c1", "c3"}, {"c2", "c4", "c5"}, false, 7, {7}},
      {"4 of 7 taken: no eighth draw", 3, Seq("c", 7), {"c1", "c2", "c3", "c4"}, {"c5", "c6", "c7"}, false, 7, {7}},
      {"5 of 7 taken: second batch fails", 3, Seq("c", 7), {"c1", "c2", "c3", "c4", "c5"}, {}, true, 8, {7}},
      {"6 of 7 taken: second batch of 6", 3,
       {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c1", "c8", "c9", "c10", "c11", "c12"},
       {"c1", "c2", "c3", "c4", "c5", "c6"}, {"c7", "c8", "c9"}, false, 13, {7, 6}},
      {"repeat of a code accepted in an earlier batch dropped", 2,
       {"c1", "c2", "c3", "c4", "c5", "c6", "c1", "c7", "c8", "c9", "c10", "c11"},
       {"c2", "c3", "c4", "c5", "c6"}, {"c1", "c7"}, false, 12, {6, 5}},
      {"generator failing at once", 2, {}, {}, {}, true, 1, {}},
      {"existence check data of the second check", 3,
       {"DUPLICATE-000001", "DUPLICATE-000001", "EXISTING-000001", "VALID-000000001", "VALID-000000002",
        "VALID-000000003", "VALID-000000004", "VALID-000000005", "VALID-000000006"},
       {"EXISTING-000001"}, {"DUPLICATE-000001", "VALID-000000001", "VALID-000000002"}, false, 8, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{c.codes, c.taken};
    base::Result<std::vector<std::string>> got = buildUniqueCodes(c.count, s.Generator(), s.Exists());
    if (c.wantErr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "generator exhausted");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_EQ(s.calls, c.wantCalls);
    std::vector<size_t> sizes;
    for (const auto& a : s.asked) sizes.push_back(a.size());
    EXPECT_EQ(sizes, c.batchSizes);
  }
}

TEST(BuildUniqueCodes, ExistsErrorIsReturnedUnchanged) {
  const base::Error err = base::Error::New("store down");
  Script s{Seq("c", 9), {}};
  base::Result<std::vector<std::string>> got = buildUniqueCodes(
      2, s.Generator(), [&](const std::vector<std::string>&) -> base::Result<CodeSet> { return err; });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), err);
}

TEST(BuildUniqueCodes, TakenCodeComesBackAsCandidate) {
  // The first batch's c1 is taken; it reappears in the second batch and is asked about again.
  Script s{{"c1", "c2", "c3", "c4", "c5", "c6", "c1", "c7", "c8", "c9", "c10"}, {"c1", "c2", "c3", "c4", "c5"}};
  base::Result<std::vector<std::string>> got = buildUniqueCodes(2, s.Generator(), s.Exists());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"c6", "c7"}));
  ASSERT_EQ(s.asked.size(), 2u);
  EXPECT_EQ(s.asked[1].front(), "c1");
}

// Runs a check body on a fresh context; returns its report entries.
std::string RunBody(const std::function<void(check::T&)>& body, bool* failed) {
  check::T t("TestX", false, false);
  try {
    body(t);
  } catch (const check::CheckAbort&) {
  }
  *failed = t.Failed();
  return t.Output();
}

TEST(Checks, FirstCheckReportsBrokenCodes) {
  struct Case {
    std::string code;
    std::string wantMessage;
  };
  const Case cases[] = {
      {"ABCDEFGHJKLMNPQ", "expected code length 16, got 15"},
      {"ABCDEFGHJKLMNPQI", "unexpected character 'I' in code \"ABCDEFGHJKLMNPQI\""},
      {"ABCDEFGHJKLMNP\xC3\xA9", "unexpected character '\xC3\xA9' in code \"ABCDEFGHJKLMNP\xC3\xA9\""},
      {"ABCDEFGHJKLMNPQ\xFF", "unexpected character '\xEF\xBF\xBD' in code \"ABCDEFGHJKLMNPQ\\xff\""},
  };
  for (const Case& c : cases) {
    int calls = 0;
    bool failed = false;
    const std::string out = RunBody(
        [&](check::T& t) { checkSixteenCharCodes(t, [&] { ++calls; return c.code; }); }, &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(calls, 1) << "the remaining iterations do not run";
    EXPECT_TRUE(out.starts_with("    cdk_test.cpp:")) << out;
    EXPECT_TRUE(out.ends_with(": " + c.wantMessage + "\n")) << out;
  }
}

TEST(Checks, BothChecksPass) {
  bool failed = true;
  RunBody(TestGenerate16CharSecure, &failed);
  EXPECT_FALSE(failed);
  RunBody(TestBuildUniqueCodesSkipsDuplicatesAndExisting, &failed);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(containsRune("ab\xE4\xB8\xAD", 0x4E2D));
  EXPECT_FALSE(containsRune(kCodeAlphabet, 'I'));
}

}  // namespace
}  // namespace service
