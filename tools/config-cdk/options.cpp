/*
 * Turns the argument list into a CommandLine and prints the usage text, both driven by one static
 * table. ReadCommandLine splits each argument into name and value, looks the name up with Find and
 * calls the row's setter, which parses the value and stores it in the CommandLine. The first error
 * ends the reading, and required options are checked only after the whole list has been read. The
 * validity time is kept as text there and parsed by ReadValidUntil in a separate, later call,
 * because a plain date depends on the process time zone.
 */
#include "tools/config-cdk/options.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "modules/config/service/cdk_type.h"
#include "platform/base/duration.h"
#include "platform/base/format.h"
#include "platform/cli/version.h"

namespace configcdk {
namespace {

// Reads one option's value into the command line; returns the inner error on a bad value.
using Setter = base::Error (*)(CommandLine&, std::string_view);

// Two empty fields steer the reader: an empty value makes the option a switch that does not
// consume the next argument, and a null set makes the reader step over the option without storing
// it or checking for repeats.
struct Flag {
  std::string_view name;
  std::string_view value;  // the kind of value in the usage text; "" for a switch
  std::string help;
  Setter set;              // nullptr: the framework's option, read elsewhere
  bool required = false;
};

// A whole number in decimal: digits only, within [min, max].
template <class Int>
base::Result<Int> Whole(std::string_view text, Int min = 0, Int max = std::numeric_limits<Int>::max()) {
  // Checked before from_chars, which would accept a minus sign for a signed type and stop quietly
  // at trailing text: "-5", "+5", "5x" and "" are all refused here.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Error::New("not a whole number");
  }
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // On overflow from_chars leaves v at 0, which can lie within the bounds, so the error code must
  // be tested as well: 4294967296 read as uint32_t is reported as out of range.
  if (ec == std::errc::result_out_of_range || v < min || v > max) {
    return base::Errorf("out of range (%d to %d)", min, max);
  }
  if (ec != std::errc() || end != text.data() + text.size()) return base::Error::New("not a whole number");
  return v;
}

// Takes one ID per pass and cuts it off together with its comma. "3,7" gives 3, then 7 with no
// comma left, which ends the loop; "3," leaves an empty rest, which Whole refuses, as it does an
// empty list. ID 0 is refused by the minimum of 1, while duplicates are kept in the order given.
base::Result<std::vector<uint32_t>> IDList(std::string_view text) {
  std::vector<uint32_t> ids;
  while (true) {
    const size_t comma = text.find(',');
    auto id = Whole<uint32_t>(text.substr(0, comma), 1);
    if (!id.ok()) return base::Errorf("ID %q: %w", std::string(text.substr(0, comma)), id.error());
    ids.push_back(*id);
    if (ids.size() > service::kMaxRewardIDs) return base::Errorf("more than %d IDs", service::kMaxRewardIDs);
    if (comma == std::string_view::npos) return ids;
    text.remove_prefix(comma + 1);
  }
}

// A duration from 1ms to 24h: 500ms, 30s, 2m, 1m30s.
base::Result<std::chrono::milliseconds> Timeout(std::string_view text) {
  auto d = base::ParseDuration(text);
  if (!d.ok()) return d.error();
  // The cast cuts toward zero, so a duration below one millisecond becomes 0 and is refused rather
  // than stored as no time at all.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  if (ms < std::chrono::milliseconds(1) || ms > std::chrono::hours(24)) return base::Error::New("not from 1ms to 24h");
  return ms;
}

// Leaves the field as it was when the value is bad, so the error alone carries the failure.
template <class T, class Field>
base::Error Store(base::Result<T> v, Field& field) {
  if (!v.ok()) return v.error();
  field = std::move(v).value();
  return {};
}

// Built once, on the first call, and kept until the program ends, so pointers to rows and views of
// their names stay valid. The order of the rows is the order in the usage text and decides which
// missing required option is reported first.
const std::vector<Flag>& Table() {
  using service::IssueOptions;
  static const std::vector<Flag> table = {
      {"count", "N", base::Sprintf("codes to issue, 1 to %d", service::kMaxIssueCount),
       [](CommandLine& c, std::string_view v) { return Store(Whole<int64_t>(v), c.issue.count); }, true},
      {"valid-until", "TIME",
       "end of validity: an RFC 3339 time (2026-12-31T23:59:59+08:00) or a date (2026-12-31: 00:00 of that day "
       "in Asia/Shanghai); must lie ahead",
       [](CommandLine& c, std::string_view v) {
         c.validUntil = std::string(v);
         return base::Error();
       },
       true},
      {"type", "0|1",
       base::Sprintf("CDK type: %d ordinary reward, %d server naming (default: the table's, 0)", service::CDKTypeReward,
                     service::CDKTypeServerNaming),
       [](CommandLine& c, std::string_view v) { return Store(Whole<uint32_t>(v), c.issue.type); }},
      {"items", "ID,ID...", base::Sprintf("reward item IDs, up to %d (default: none)", service::kMaxRewardIDs),
       [](CommandLine& c, std::string_view v) { return Store(IDList(v), c.issue.itemIDs); }},
      {"pets", "ID,ID...", base::Sprintf("reward pet IDs, up to %d (default: none)", service::kMaxRewardIDs),
       [](CommandLine& c, std::string_view v) { return Store(IDList(v), c.issue.petIDs); }},
      {"title", "ID", "reward title ID (default: 0, none)",
       [](CommandLine& c, std::string_view v) { return Store(Whole<uint32_t>(v), c.issue.titleID); }},
      {"bind-user", "ID", "ID of the only user who may redeem the codes (default: 0, anyone)",
       [](CommandLine& c, std::string_view v) { return Store(Whole<uint32_t>(v), c.issue.bindUserID); }},
      {"remain", "N", base::Sprintf("redemptions per code, 1 to %d (default: the table's, 1)", service::kMaxRemainCount),
       [](CommandLine& c, std::string_view v) { return Store(Whole<int64_t>(v), c.issue.remainCount); }},
      {"remark", "TEXT", base::Sprintf("remark stored with every code, up to %d characters", service::kMaxRemarkLength),
       [](CommandLine& c, std::string_view v) {
         c.issue.remark = std::string(v);
         return base::Error();
       }},
      {"batch-size", "N",
       base::Sprintf("codes stored in one transaction and listed together, 1 to %d (default %d)",
                     service::kMaxIssueBatchSize, service::kIssueBatchSize),
       [](CommandLine& c, std::string_view v) { return Store(Whole<int64_t>(v), c.issue.batchSize); }},
      {"statement-timeout", "D",
       "how long one statement may run on the server, 1ms to 24h (default 2m, written 500ms, 30s, 2m); a server "
       "that has not answered a little after that (a frozen network) ends the run, as a lost connection does",
       [](CommandLine& c, std::string_view v) { return Store(Timeout(v), c.issue.statementTimeout); }},
      {"out", "FILE.csv",
       "write \"code,id\" lines after a header line to this new file (made under a temporary name, renamed when "
       "done) instead of the codes to standard output; - writes those lines to standard output",
       [](CommandLine& c, std::string_view v) {
         // An empty outPath stands for standard output, so --out= must fail here; otherwise the
         // codes would go to the terminal instead of a file.
         if (v.empty()) return base::Error::New("empty file name");
         c.outPath = std::string(v);
         return base::Error();
       }},
      {"help", "", "this text (also -h)",
       [](CommandLine& c, std::string_view) {
         c.help = true;
         return base::Error();
       }},
      {"version", "", cli::kVersionHelp, nullptr},  // answered before the command line is read
      {"kwil.config.file", "FILE", "framework: configuration file name or path", nullptr},
      {"kwil.config.path", "DIR", "framework: configuration folder", nullptr},
      {"kwil.log.debug", "", "framework: the logger's debug switch (--kwil.log.debug=false hides debug lines)",
       nullptr},
  };
  return table;
}

const Flag* Find(std::string_view name) {
  for (const Flag& f : Table()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// `text` from column `indent` on, broken at blanks into lines of at most kColumns.
std::string Wrapped(const std::string& text, size_t indent) {
  constexpr size_t kColumns = 100;
  std::string out, line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // The 1 is the blank before the word. With indent 27 and 60 characters in the line, a word of
    // 12 still fits (27 + 60 + 1 + 12 = 100) and one of 13 starts a new line. A word too long for
    // any line stands alone, unbroken.
    if (!line.empty() && indent + line.size() + 1 + word.size() > kColumns) {
      out += "  " + line + "\n" + std::string(indent - 2, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return out + "  " + line + "\n";
}

}  // namespace

base::Result<CommandLine> ReadCommandLine(const std::vector<std::string>& args) {
  CommandLine c;
  bool command = false;
  std::set<std::string_view> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" counts as a plain argument and is refused, but the one in "--out -" does not get
    // here, as the option consumes it as its value.
    if (arg.size() < 2 || arg[0] != '-') {
      if (command) return base::Errorf("unexpected argument %q", std::string(arg));
      if (arg != "issue") return base::Errorf("unknown command %q (the command is issue)", std::string(arg));
      command = true;
      continue;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    // The first equals sign splits, so --remark=a=b stores "a=b", and --remark= gives an empty
    // value rather than a missing one.
    const size_t eq = name.find('=');
    const bool inline_ = eq != std::string_view::npos;
    std::string_view value = inline_ ? name.substr(eq + 1) : std::string_view();
    name = name.substr(0, eq);
    if (name == "h") name = "help";
    const Flag* flag = Find(name);
    if (flag == nullptr) return base::Errorf("unknown option %s", std::string(arg.substr(0, arg.find('='))));
    if (flag->value.empty()) {
      if (flag->set == nullptr) continue;  // the framework's switch, with or without =value
      if (inline_) return base::Errorf("--%s takes no value", name);
    } else if (!inline_) {
      if (i + 1 >= args.size()) return base::Errorf("--%s needs a value", name);
      // The next argument is taken whatever it looks like: "--count -5" fails as a bad number, not
      // as an unknown option.
      value = args[++i];
    }
    // Comes after the value has been consumed; otherwise the file name after --kwil.config.file
    // would be read as a command.
    if (flag->set == nullptr) continue;
    // Keeps the table's name, not the argument's, so -h and --help count as the same option.
    if (!seen.insert(flag->name).second) return base::Errorf("--%s given twice", name);
    if (base::Error err = flag->set(c, value)) {
      return base::Errorf("invalid value %q for --%s: %v", std::string(value), name, err);
    }
  }
  // Must precede the checks for completeness, so that --help works alone. A faulty option
  // elsewhere on the line still wins, as the loop has already returned its error.
  if (c.help) return c;
  if (!command) return base::Error::New("no command given (the command is issue)");
  for (const Flag& f : Table()) {
    if (f.required && !seen.contains(f.name)) return base::Errorf("--%s is required", f.name);
  }
  return c;
}

base::Result<orm::TimePoint> ReadValidUntil(std::string_view given, orm::TimePoint now) {
  auto bad = [&] {
    return base::Errorf("cannot read %q as an RFC 3339 time (2026-12-31T23:59:59+08:00) or a date (2026-12-31)",
                        std::string(given));
  };
  // RFC 3339 allows a lower-case t and z.
  std::string text(given);
  if (text.size() > 10 && text[10] == 't') text[10] = 'T';
  // A date, or a time with its zone: a local time without one would depend on the zone.
  const size_t n = text.size();
  const bool date = n == 10;
  // An offset such as +08:00 has its sign 6 and its colon 3 characters from the end. Requiring
  // more than 16 characters puts that sign beyond position 10, so a hyphen of the date cannot pass
  // for it. "2026-12-31T23:59:59" has a colon where the sign should be and is refused.
  const bool zoned = n > 10 && (text[n - 1] == 'Z' || text[n - 1] == 'z' ||
                                (n > 16 && (text[n - 6] == '+' || text[n - 6] == '-') && text[n - 3] == ':'));
  if (!date && !zoned) return bad();
  // The column keeps microseconds: a finer fraction would be cut without a word.
  if (const size_t dot = text.find('.'); dot != std::string::npos) {
    // The search gives npos when the digits run to the end of the text, hence the min. For
    // "2026-12-31T23:59:59.1234567Z" the point is at 19 and end is 27, which makes 7 digits, one
    // too many.
    const size_t end = std::min(text.find_first_not_of("0123456789", dot + 1), text.size());
    const size_t digits = end - dot - 1;
    if (digits > 6) {
      return base::Errorf("%q has %d digits after the second's point; the time is kept to the microsecond (6 digits)",
                          std::string(given), digits);
    }
  }
  auto t = orm::ParseDateTime(text, now, false);
  if (!t.ok()) return bad();
  return *t;
}

std::string UsageText() {
  std::string out =
      "usage: config-cdk issue --count N --valid-until TIME [--type 0|1] [--items ID,ID...] [--pets ID,ID...]\n"
      "                        [--title ID] [--bind-user ID] [--remain N] [--remark TEXT] [--batch-size N]\n"
      "                        [--statement-timeout D] [--out FILE.csv|-]\n"
      "\n"
      "Issues new CDK redemption codes into the table config_gift_cdk of the database of the group\n"
      "\"default\" (the configuration's database section; create the table with config-migrate).\n"
      "Codes are stored in batches, each in one transaction; a code stored before, by this run or\n"
      "any other, is never issued again. Columns without an option take the table's defaults.\n"
      "\n";
  size_t width = 0;
  // The 3 covers the two dashes and the blank before the value. The widest row is
  // --kwil.config.file FILE with 16 + 4 + 3 = 23, so the help starts at column 27 after two blanks
  // on either side.
  for (const Flag& f : Table()) width = std::max(width, f.name.size() + f.value.size() + 3);
  for (const Flag& f : Table()) {
    std::string head = "--" + std::string(f.name) + (f.value.empty() ? "" : " " + std::string(f.value));
    head.resize(width, ' ');
    out += "  " + head + Wrapped(f.help + (f.required ? " (required)" : ""), width + 4);
  }
  out +=
      "\n"
      "Standard output: the codes stored, one per line, as each batch is committed (nothing with\n"
      "--out FILE). Standard error: a summary line (count, time), a progress bar when it is a\n"
      "terminal and the count is large, log lines and errors. Every stored code is listed, or,\n"
      "when the run fails, named on standard error by the query that finds its batch (by row id).\n"
      "\n"
      "Ctrl-C (SIGINT, SIGTERM, SIGHUP) stops after the batch under way, which is listed; a second\n"
      "one stops at once, with an account of what is stored.\n"
      "\n"
      "Exit status: 0 all codes stored; 1 a failure after start-up (the reason and what is stored\n"
      "on standard error); 2 a bad command line or a failed start-up; 128+N stopped by signal N\n"
      "(130 for Ctrl-C).\n";
  return out;
}

}  // namespace configcdk
