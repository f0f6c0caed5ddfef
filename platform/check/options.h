// The check runner's command-line options: their one table, the reader and the usage text.
//
// Every option is one row of the table in options.cpp (name, the Options field it sets, its
// default written as a command-line value, one line of help); DefaultOptions() and UsageText()
// are both derived from that table.
//
// Reading rules: an option is written with one or two leading dashes, its value after "=" or
// as the next argument. A switch takes no separate argument ("-test.v", "-test.v=false").
// Reading stops at the first argument that is not an option, or after "--"; the rest is left
// alone. The framework's own options (--kwil.config.file, --kwil.config.path,
// --kwil.log.debug) are accepted and ignored here; their readers use base::CommandLineOption.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/result.h"
#include "platform/check/report.h"

namespace check {

// The values of every option. A default-constructed record is zeroed; DefaultOptions() holds
// the table's defaults.
struct Options {
  // Selection, repetition and report.
  std::string run;                 // -test.run: run only matching checks
  std::string skip;                // -test.skip: do not run matching checks
  ReportMode verbose{};            // -test.v: quiet, verbose or framed ("test2json")
  uint64_t count = 0;              // -test.count: passes over the list
  bool failFast = false;           // -test.failfast
  std::string list;                // -test.list: print matching names instead of running
  base::Duration timeout{};        // -test.timeout: 0 means no limit
  std::string shuffle;             // -test.shuffle: "off", "on" or a seed
  std::string cpu;                 // -test.cpu: comma-separated processor counts
  int64_t parallel = 0;            // -test.parallel
  bool shortMode = false;          // -test.short
  bool fullPath = false;           // -test.fullpath

  // Accepted; they change neither which checks run nor how they are reported.
  std::string bench;               // -test.bench (a pattern also silences "no tests to run")
  std::string benchTime;           // -test.benchtime
  bool benchMem = false;           // -test.benchmem
  std::string fuzz;                // -test.fuzz (requires -test.fuzzcachedir)
  std::string fuzzTime;            // -test.fuzztime
  std::string fuzzMinimizeTime;    // -test.fuzzminimizetime
  std::string fuzzCacheDir;        // -test.fuzzcachedir
  bool fuzzWorker = false;         // -test.fuzzworker
  std::string coverProfile;        // -test.coverprofile
  std::string goCoverDir;          // -test.gocoverdir
  std::string cpuProfile;          // -test.cpuprofile
  std::string memProfile;          // -test.memprofile
  int64_t memProfileRate = 0;      // -test.memprofilerate
  std::string blockProfile;        // -test.blockprofile
  int64_t blockProfileRate = 0;    // -test.blockprofilerate
  std::string mutexProfile;        // -test.mutexprofile
  int64_t mutexProfileFraction = 0;  // -test.mutexprofilefraction
  std::string trace;               // -test.trace
  std::string outputDir;           // -test.outputdir
  bool panicOnExit0 = false;       // -test.paniconexit0
  std::string testLogFile;         // -test.testlogfile
};

// The options as the table's defaults give them (-test.parallel: the processor count).
Options DefaultOptions();

// Reads `args` (the arguments after the program name). On an option error returns an error
// whose message is one of:
//   flag provided but not defined: -NAME        flag needs an argument: -NAME
//   bad flag syntax: ARG                        invalid value "V" for flag -NAME: INNER
//   invalid boolean value "V" for -NAME: INNER
// and for -h / -help returns HelpRequested(). The caller prints the usage text.
base::Result<Options> ReadOptions(const std::vector<std::string>& args);

// The error ReadOptions returns for -h and -help (compare with Error::Is).
const base::Error& HelpRequested();

// "Usage of PROGRAM:" and one line per option: name, kind of value, help, default.
std::string UsageText(std::string_view program);

// The value readers behind the table, for the runner's own conversions. Inner errors read
// "parse error" or "value out of range".
base::Result<bool> ParseBool(std::string_view text);
// Decimal, or with a base prefix: 0x / 0o / 0b, or a leading 0 for octal; optional sign.
base::Result<int64_t> ParseInt(std::string_view text);
// As ParseInt, without a sign.
base::Result<uint64_t> ParseUint(std::string_view text);

}  // namespace check
