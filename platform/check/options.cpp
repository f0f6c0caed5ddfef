/*
 * Builds an Options record from command-line arguments by way of one static table. DefaultOptions
 * visits the table's targets with a Setter holding the default text; ReadOptions starts from that
 * record, finds the row for an argument's name and visits its target with the text given, so
 * defaults and given values pass through the same readers. A later occurrence of an option
 * overwrites an earlier one. UsageText walks the same rows in table order. The table is built on
 * first use and not changed afterwards, which lets Find hand out pointers into it.
 */
#include "platform/check/options.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "platform/base/duration.h"
#include "platform/check/cpu_limit.h"

namespace check {

namespace {

// A framework option the runner lets through: it only has to know whether a value follows.
struct PassThrough {
  // True lets the option stand alone; false makes ReadOptions take the next argument as its value,
  // so that this value is not mistaken for the end of the options.
  bool switchLike;
};

using Target = std::variant<bool Options::*, ReportMode Options::*, std::string Options::*,
                            int64_t Options::*, uint64_t Options::*, base::Duration Options::*, PassThrough>;

// One row. The type of target picks the reader, the kind shown in the usage text and, except for
// PassThrough, whether the option is a switch.
struct Flag {
  std::string_view name;
  Target target;
  std::string defaultText;  // a command-line value, read like one
  std::string_view help;
};

const std::vector<Flag>& Table() {
  // Rows stand in the order in which the usage text prints them. ProcessorCount() is asked once,
  // when the first caller builds the table.
  static const std::vector<Flag> table = {
      {"test.run", &Options::run, "", "run only the checks whose name matches this regular expression"},
      {"test.skip", &Options::skip, "", "do not run the checks whose name matches this regular expression"},
      {"test.v", &Options::verbose, "false", "verbose report: every check's start and result (or \"test2json\")"},
      {"test.count", &Options::count, "1", "run the whole list of checks this many times"},
      {"test.failfast", &Options::failFast, "false", "start no further check once a check has failed"},
      {"test.list", &Options::list, "", "list the checks whose name matches this regular expression and exit"},
      {"test.timeout", &Options::timeout, "0s", "end the process once the run has lasted this long (0: no limit)"},
      {"test.shuffle", &Options::shuffle, "off", "run the checks in a random order: \"off\", \"on\" or a seed"},
      {"test.cpu", &Options::cpu, "", "comma-separated processor counts; the list runs once per count"},
      {"test.parallel", &Options::parallel, std::to_string(ProcessorCount()),
       "most checks to run at the same time when checks ask to run in parallel"},
      {"test.short", &Options::shortMode, "false", "tell long checks to keep short"},
      {"test.fullpath", &Options::fullPath, "false", "show full source paths in failure entries"},

      {"test.bench", &Options::bench, "", "run only the benchmarks matching this regular expression"},
      {"test.benchtime", &Options::benchTime, "1s", "run each benchmark for this duration, or Nx times"},
      {"test.benchmem", &Options::benchMem, "false", "print memory allocations of benchmarks"},
      {"test.fuzz", &Options::fuzz, "", "run the fuzz target matching this regular expression"},
      {"test.fuzztime", &Options::fuzzTime, "", "time to spend fuzzing, or Nx runs (default: no limit)"},
      {"test.fuzzminimizetime", &Options::fuzzMinimizeTime, "60s", "time to spend minimizing a failing input"},
      {"test.fuzzcachedir", &Options::fuzzCacheDir, "", "folder of the fuzz corpus cache"},
      {"test.fuzzworker", &Options::fuzzWorker, "false", "run as a fuzzing worker process"},
      {"test.coverprofile", &Options::coverProfile, "", "write a coverage profile to this file"},
      {"test.gocoverdir", &Options::goCoverDir, "", "write coverage data files to this folder"},
      {"test.cpuprofile", &Options::cpuProfile, "", "write a processor profile to this file"},
      {"test.memprofile", &Options::memProfile, "", "write an allocation profile to this file"},
      {"test.memprofilerate", &Options::memProfileRate, "0", "allocation profiling rate"},
      {"test.blockprofile", &Options::blockProfile, "", "write a blocking profile to this file"},
      {"test.blockprofilerate", &Options::blockProfileRate, "1", "blocking profiling rate"},
      {"test.mutexprofile", &Options::mutexProfile, "", "write a lock contention profile to this file"},
      {"test.mutexprofilefraction", &Options::mutexProfileFraction, "1", "sample 1 in n lock contention events"},
      {"test.trace", &Options::trace, "", "write an execution trace to this file"},
      {"test.outputdir", &Options::outputDir, "", "folder for the profile and trace files"},
      {"test.paniconexit0", &Options::panicOnExit0, "false", "treat an early exit with status 0 as a failure"},
      {"test.testlogfile", &Options::testLogFile, "", "write the outer tool's log to this file"},

      // The framework's own options, read by its modules with base::CommandLineOption.
      {"kwil.config.file", PassThrough{false}, "", "framework: configuration file name or path"},
      {"kwil.config.path", PassThrough{false}, "", "framework: configuration folder"},
      {"kwil.log.debug", PassThrough{true}, "", "framework: the logger's debug switch"},
  };
  return table;
}

// Exact, case-sensitive search. Null means an unknown name, which ReadOptions turns into help or
// an error.
const Flag* Find(std::string_view name) {
  for (const Flag& f : Table()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Decides whether ReadOptions may take the next argument. ReportMode counts as a switch although
// it also accepts "test2json", so that word has to be joined with "="; standing alone after
// "-test.v" it would end the reading.
bool IsSwitch(const Flag& f) {
  if (const auto* p = std::get_if<PassThrough>(&f.target)) return p->switchLike;
  return std::holds_alternative<bool Options::*>(f.target) || std::holds_alternative<ReportMode Options::*>(f.target);
}

base::Error ParseError() { return base::Error::New("parse error"); }
base::Error RangeError() { return base::Error::New("value out of range"); }

// Digits of an unsigned magnitude, with an optional base prefix.
base::Result<uint64_t> ParseMagnitude(std::string_view s) {
  unsigned radix = 10;
  // A lone "0" skips this branch and stays decimal; without the size test its only digit would be
  // stripped.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 folds ASCII capitals to lower case, so "0X1F" and "0x1f" both give 31.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      radix = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      // "017" gives 15, while "08" is a parse error because the digit 8 is not below the radix.
      radix = 8;
      s.remove_prefix(1);
    }
  }
  // Nothing is left for an empty text, for a lone sign passed through ParseInt, or for a bare
  // prefix such as "0x".
  if (s.empty()) return ParseError();
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Letters count from 10 whatever the radix; the test below turns away those too large, such
      // as "a" in a decimal number.
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return ParseError();
    }
    if (d >= radix) return ParseError();
    // Tests v * radix + d against the maximum without computing it, since the product could wrap.
    // In decimal, with v = 1844674407370955161, a digit 5 gives exactly the maximum and passes,
    // while a digit 6 sets overflow. The loop goes on, so that a bad character further along is
    // still a parse error and not a range error.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / radix) overflow = true;
    v = v * radix + d;
  }
  if (overflow) return RangeError();
  return v;
}

// The setter of each kind of target; returns the inner error on a bad value.
struct Setter {
  // Both members only borrow: the record and the text must outlive the visit. A failed reading
  // leaves the field as it was.
  Options& options;
  std::string_view value;

  base::Error operator()(bool Options::*field) const {
    base::Result<bool> b = ParseBool(value);
    if (!b.ok()) return b.error();
    options.*field = *b;
    return {};
  }
  base::Error operator()(ReportMode Options::*field) const {
    // Compared before the boolean reading, which would refuse this word.
    if (value == "test2json") {
      options.*field = ReportMode::kFramed;
      return {};
    }
    base::Result<bool> b = ParseBool(value);
    // Becomes the inner part of the message from ReadOptions: "-test.v=x" ends as invalid value
    // "x" for flag -test.v: invalid flag -test.v=x.
    if (!b.ok()) return base::Errorf("invalid flag -test.v=%s", value);
    options.*field = *b ? ReportMode::kVerbose : ReportMode::kQuiet;
    return {};
  }
  base::Error operator()(std::string Options::*field) const {
    // Any text is taken, even an empty one; patterns, the shuffle value and the processor list are
    // checked later, where they are used.
    options.*field = std::string(value);
    return {};
  }
  base::Error operator()(int64_t Options::*field) const {
    base::Result<int64_t> v = ParseInt(value);
    if (!v.ok()) return v.error();
    options.*field = *v;
    return {};
  }
  base::Error operator()(uint64_t Options::*field) const {
    base::Result<uint64_t> v = ParseUint(value);
    if (!v.ok()) return v.error();
    options.*field = *v;
    return {};
  }
  base::Error operator()(base::Duration Options::*field) const {
    base::Result<base::Duration> v = base::ParseDuration(value);
    if (!v.ok()) return v.error();
    options.*field = *v;
    return {};
  }
  // Nothing is stored or checked, so any value of a framework option passes.
  base::Error operator()(PassThrough) const { return {}; }
};

// The kind of value shown in the usage text ("" for switches).
std::string_view KindName(const Flag& f) {
  // std::visit needs an overload for each alternative of Target, so a new kind of target does not
  // compile until it is handled both here and in Setter.
  struct {
    std::string_view operator()(bool Options::*) const { return ""; }
    std::string_view operator()(ReportMode Options::*) const { return ""; }
    std::string_view operator()(std::string Options::*) const { return "string"; }
    std::string_view operator()(int64_t Options::*) const { return "int"; }
    std::string_view operator()(uint64_t Options::*) const { return "uint"; }
    std::string_view operator()(base::Duration Options::*) const { return "duration"; }
    std::string_view operator()(PassThrough p) const { return p.switchLike ? "" : "string"; }
  } kind;
  return std::visit(kind, f.target);
}

// Whether the usage text shows the default: zero values ("", false, 0, 0s) go unmentioned.
bool ShowDefault(const Flag& f) {
  // The comparison is on the text, not the value: a default spelled "0ms" would be shown.
  return !f.defaultText.empty() && f.defaultText != "false" && f.defaultText != "0" && f.defaultText != "0s";
}

}  // namespace

base::Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  // Only these exact spellings count; "yes" or "tRUE" falls through both lists to the parse error.
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return ParseError();
}

base::Result<int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    // One sign at most is removed; in "+-5" the second one reaches ParseMagnitude and is a parse
    // error.
    text.remove_prefix(1);
  }
  base::Result<uint64_t> mag = ParseMagnitude(text);
  if (!mag.ok()) return mag.error();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is accepted after "-" and out of
  // range without it.
  if (*mag > kMax + (negative ? 1 : 0)) return RangeError();
  if (negative) return static_cast<int64_t>(0 - *mag);  // two's complement; covers the minimum
  return static_cast<int64_t>(*mag);
}

base::Result<uint64_t> ParseUint(std::string_view text) { return ParseMagnitude(text); }

Options DefaultOptions() {
  Options options;
  for (const Flag& f : Table()) {
    // The setter's error is dropped here, so a row's default must be text that its own reader
    // accepts.
    std::visit(Setter{options, f.defaultText}, f.target);
  }
  return options;
}

const base::Error& HelpRequested() {
  static const base::Error help = base::Error::New("flag: help requested");
  return help;
}

base::Result<Options> ReadOptions(const std::vector<std::string>& args) {
  Options options = DefaultOptions();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" counts as a plain argument and stops the reading too.
    if (arg.size() < 2 || arg[0] != '-') break;
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    // Turns away forms such as "---x" and "-=x", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Errorf("bad flag syntax: %s", arg);

    // The first "=" splits, so "-test.run=a=b" gives the value "a=b". "-test.run=" has an empty
    // value and does not take the next argument.
    const size_t eq = name.find('=');
    const bool hasValue = eq != std::string_view::npos;
    std::string_view value = hasValue ? name.substr(eq + 1) : std::string_view();
    // Cut only after the value has been sliced out of the same text; without "=", npos keeps the
    // whole name.
    name = name.substr(0, eq);

    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Asked only when the table has no such row, so a row named "h" or "help" would take
      // precedence.
      if (name == "h" || name == "help") return HelpRequested();
      return base::Errorf("flag provided but not defined: -%s", name);
    }
    if (IsSwitch(*flag)) {
      // A bare switch reads as "true"; the next argument is left for the loop to treat on its own.
      if (!hasValue) value = "true";
      const bool isVerbose = std::holds_alternative<ReportMode Options::*>(flag->target);
      if (base::Error err = std::visit(Setter{options, value}, flag->target)) {
        if (isVerbose) return base::Errorf("invalid value %q for flag -%s: %v", value, name, err);
        return base::Errorf("invalid boolean value %q for -%s: %v", value, name, err);
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: -%s", name);
      // The next argument is taken whatever it looks like: "-test.run -test.v" sets the run
      // pattern to "-test.v". The increment keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (base::Error err = std::visit(Setter{options, value}, flag->target)) {
      return base::Errorf("invalid value %q for flag -%s: %v", value, name, err);
    }
  }
  return options;
}

std::string UsageText(std::string_view program) {
  const size_t slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  std::string out = base::Sprintf("Usage of %s:\n", program);
  // One column for "-name kind", wide enough for the longest.
  size_t width = 0;
  // The 2 covers the dash and the space before the kind: "-test.count uint" is 10 + 4 + 2 = 16
  // characters.
  for (const Flag& f : Table()) width = std::max(width, f.name.size() + KindName(f).size() + 2);
  for (const Flag& f : Table()) {
    std::string head = "-" + std::string(f.name);
    if (!KindName(f).empty()) head += " " + std::string(KindName(f));
    head.resize(width, ' ');
    out += "  " + head + "  " + std::string(f.help);
    if (ShowDefault(f)) {
      // Quotes go by the target's type: test.shuffle shows (default "off"), test.count shows
      // (default 1).
      const bool quoted = std::holds_alternative<std::string Options::*>(f.target);
      out += quoted ? base::Sprintf(" (default %q)", f.defaultText) : base::Sprintf(" (default %s)", f.defaultText);
    }
    out += '\n';
  }
  return out;
}

}  // namespace check
