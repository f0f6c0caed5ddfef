// A check executable with checks of its own, for the runner's end-to-end tests. The
// environment variable FIXTURE picks the scenario; FIXTURE_STARTUP=fail fails start-up.
#include <sched.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/process.h"
#include "platform/check/runner.h"

namespace {

// An unset variable means the "pass" scenario, so the executable also runs by itself.
std::string Scenario() {
  const char* s = std::getenv("FIXTURE");
  return s ? s : "pass";
}

// Does nothing unless FIXTURE_STARTUP is exactly "fail", so the step can stay registered in all
// scenarios.
void StartupStep() {
  const char* s = std::getenv("FIXTURE_STARTUP");
  if (s && std::string(s) == "fail") base::Fatalf("start-up step failed: %s", "no configuration");
}

void Pass(check::T&) {}

// The message has two lines so that tests can see how the report indents the second.
void TwoLineFailure(check::T& t) {
  t.Fatalf("first line\nsecond line");
  std::abort();  // never reached: Fatalf ends the check
}

// Errorf marks the check as failed but returns, so the later log line shows that the check went
// on.
void ErrorThenGoOn(check::T& t) {
  t.Errorf("soft failure %d", 1);
  t.Logf("still running");
}

// Calls base::Fatalf, not the check's own t.Fatalf, to show a fatal error that arises in library
// code below a check.
void FatalInside(check::T& t) {
  t.Logf("before the fatal error");
  base::Fatalf("fatal inside check: %s", "uuid source failed");
}

// Nothing here catches the exception; it leaves the check function and is the runner's to handle.
void Throws(check::T&) { throw std::runtime_error("unexpected exception"); }

// Long enough to outlast the time-outs of 1s and 500ms that the tests set for it.
void Sleeps(check::T&) { std::this_thread::sleep_for(std::chrono::seconds(30)); }

// Logs how many processors the check may run on (-test.cpu limits them).
void LogsProcessors(check::T& t) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 means the calling thread, so the count is that of the thread running this check.
  sched_getaffinity(0, sizeof set, &set);
  t.Logf("processors %d", CPU_COUNT(&set));
}

void LogsShort(check::T& t) { t.Logf("short %v", t.Short()); }

const check::StartupStep kStartup[] = {{"fixture", StartupStep}};

// The order of the entries is the order in which checks run without shuffling. An unknown scenario
// gives an empty list, the same as "none".
std::vector<check::CheckEntry> Checks() {
  const std::string s = Scenario();
  if (s == "pass") return {{"TestA", Pass}, {"TestB", Pass}};
  if (s == "fail") return {{"TestA", TwoLineFailure}, {"TestB", Pass}};
  if (s == "error") return {{"TestA", ErrorThenGoOn}};
  if (s == "fatal") return {{"TestA", FatalInside}, {"TestB", Pass}};
  if (s == "throw") return {{"TestA", Throws}, {"TestB", Pass}};
  // TestFail comes after the sleeping check, so a run that carried on past the time-out would show
  // a failure.
  if (s == "sleep") return {{"TestSleep", Sleeps}, {"TestFail", TwoLineFailure}};
  if (s == "many") {
    return {{"TestA", Pass}, {"TestB", Pass}, {"TestC", Pass}, {"TestD", Pass},
            {"TestE", Pass}, {"TestF", Pass}, {"TestG", Pass}, {"TestH", Pass}};
  }
  if (s == "cpus") return {{"TestProcessors", LogsProcessors}};
  if (s == "short") return {{"TestShort", LogsShort}};
  if (s == "none") return {};
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // The scenario is read once, here. Static storage keeps the entries in place while Main works
  // with them.
  static const std::vector<check::CheckEntry> checks = Checks();
  check::Main(argc, argv, kStartup, checks);
}
