/*
 * Parses the arguments into a CommandLine and prints the usage text, both driven by the kOptions
 * table. Reading takes two passes: the first walks the arguments and stores values without knowing
 * the command, since options may come before it. The second, once the command word is known,
 * checks that each given option belongs to it, that options fit together and that the table names
 * exist. The first fault found is returned as the error, and no later check runs.
 */
#include "tools/config-data/options.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "platform/base/closest_name.h"
#include "platform/base/format.h"
#include "platform/cli/version.h"

namespace configdata {
namespace {

// One bit per command, so that a row can belong to several and membership is a single AND.
constexpr unsigned kExport = 1, kImport = 2, kLint = 4, kAll = kExport | kImport | kLint;

struct Option {
  std::string_view name;
  std::string_view value;  // the kind of value in the usage text; "" for a switch
  unsigned commands;       // the commands it belongs to; 0: the framework's
  std::string_view help;
  // At most one of the two member pointers is set. With both null, a row is either the framework's
  // or --tables, which ReadCommandLine handles by itself.
  bool CommandLine::*flag = nullptr;  // switches
  std::optional<std::string> CommandLine::*text = nullptr;  // values kept as given
};

// A new switch needs `flag` set, because the reader writes through it unchecked; a new option with
// a value needs `text`, or its value would be taken for the --tables list.
constexpr Option kOptions[] = {
    {"tables", "T,T...", kAll, "only these tables (default: all 27)"},
    {"plan", "", kImport, "compare and print the changes; change nothing", &CommandLine::plan},
    {"exit-code", "", kImport, "with --plan: exit with status 4 when there are changes", &CommandLine::exitCode},
    {"prune", "", kImport, "delete rows that are only in the database (default: keep them)", &CommandLine::prune},
    {"note", "TEXT", kImport, "why: the release's note (at most 4096 characters)", nullptr, &CommandLine::note},
    {"author", "NAME", kImport, "who: the release's author (default: the operating system's user)", nullptr,
     &CommandLine::author},
    {"json", "", kLint, "print the findings as one JSON array", &CommandLine::json},
    {"help", "", kAll, "this text", &CommandLine::help},
    {"version", "", 0, cli::kVersionHelp},
    {"kwil.config.file", "FILE", 0, "framework: configuration file name or path"},
    {"kwil.config.path", "DIR", 0, "framework: configuration folder"},
    {"kwil.log.debug", "", 0, "framework: --kwil.log.debug=false hides the debug log lines"},
};

const Option* Find(std::string_view name) {
  for (const Option& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// kNone gives 0, which matches no option.
unsigned Bit(Command c) {
  switch (c) {
    case Command::kExport: return kExport;
    case Command::kImport: return kImport;
    case Command::kLint: return kLint;
    default: return 0;
  }
}

// Splits at commas and appends to `out` in the order given. An empty piece is an error, so "a,,b",
// "a," and an empty text are all refused.
base::Error ReadTables(std::string_view text, const std::vector<std::string>& known, std::vector<std::string>* out) {
  std::vector<std::string_view> names(known.begin(), known.end());
  std::set<std::string> seen;
  while (true) {
    const size_t comma = text.find(',');
    const std::string name(text.substr(0, comma));
    if (name.empty()) return base::Error::New("empty table name");
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      if (auto guess = base::ClosestName(name, names)) return base::Errorf("unknown table %q (did you mean %q?)", name, *guess);
      return base::Errorf("unknown table %q", name);
    }
    // A repeated name is dropped without an error: "a,b,a" gives a, b.
    if (seen.insert(name).second) out->push_back(name);
    if (comma == std::string_view::npos) return {};
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

base::Result<CommandLine> ReadCommandLine(const std::vector<std::string>& args, const std::vector<std::string>& known) {
  CommandLine c;
  std::set<std::string_view> given;
  std::vector<std::string> positional;
  std::string tables;
  bool haveTables = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" counts as positional, not as an option.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.emplace_back(arg);
      continue;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    const size_t eq = name.find('=');
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = name.substr(eq + 1);
    // Cut at the first '=' only: --note=a=b gives the name note and the value a=b. Without '=',
    // `eq` is npos and the whole name stays.
    name = name.substr(0, eq);
    if (name == "h") name = "help";
    const Option* o = Find(name);
    if (o == nullptr) return base::Errorf("unknown option %s", std::string(arg.substr(0, arg.find('='))));
    if (o->commands == 0) {  // the framework's: read by its configuration reader
      // Steps over the separate value, as in --kwil.config.file FILE, which would otherwise be
      // read as the command or the folder.
      if (!o->value.empty() && !value) ++i;
      continue;
    }
    // Keyed by the table's name, so -h and --help count as the same option. The views stay valid
    // because they point into kOptions.
    if (!given.insert(o->name).second) return base::Errorf("--%s given twice", o->name);
    if (o->value.empty()) {
      if (value) return base::Errorf("--%s takes no value", o->name);
      c.*(o->flag) = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return base::Errorf("--%s needs a value", o->name);
      // Taken as it stands, even with a leading dash: --note --plan sets the note to "--plan".
      value = args[++i];
    }
    if (o->text != nullptr) {
      c.*(o->text) = std::string(*value);
      continue;
    }
    // Only --tables gets here. Its names are checked after the loop, so that --help wins over a
    // bad list.
    tables = std::string(*value);
    haveTables = true;
  }
  // Help needs no command, but a malformed option anywhere on the line has already been reported.
  if (c.help) return c;
  if (positional.empty()) return base::Error::New("no command given (export, import or lint)");
  const std::string& command = positional[0];
  if (command == "export") {
    c.command = Command::kExport;
  } else if (command == "import") {
    c.command = Command::kImport;
  } else if (command == "lint") {
    c.command = Command::kLint;
  } else {
    return base::Errorf("unknown command %q (the commands are export, import and lint)", command);
  }
  if (positional.size() > 2) return base::Errorf("unexpected argument %q", positional[2]);
  if (positional.size() == 2) c.dir = positional[1];
  if (c.dir.empty() && c.command != Command::kLint) return base::Errorf("%s needs a folder", command);
  while (c.dir.size() > 1 && c.dir.back() == '/') c.dir.pop_back();
  // `given` is a sorted set, so with several misplaced options the alphabetically first is
  // reported. For example, lint with --prune: kImport & kLint is 0, hence "--prune belongs to
  // import, not to lint".
  for (std::string_view name : given) {
    const Option* o = Find(name);
    if ((o->commands & Bit(c.command)) == 0) {
      return base::Errorf("--%s belongs to %s, not to %s", name, o->commands == kLint ? "lint" : "import", command);
    }
  }
  if (c.exitCode && !c.plan) return base::Error::New("--exit-code goes with --plan");
  // The separate flag tells --tables= (an error) from no --tables at all, which leaves the list
  // empty and means every table.
  if (haveTables) {
    if (base::Error err = ReadTables(tables, known, &c.tables)) return base::Errorf("--tables: %v", err);
  }
  return c;
}

std::string UsageText() {
  std::string out =
      "usage: config-data export DIR [--tables T,T...]\n"
      "       config-data import DIR [--plan [--exit-code]] [--prune] [--note TEXT] [--author NAME]\n"
      "                          [--tables T,T...]\n"
      "       config-data lint [DIR] [--json] [--tables T,T...]\n"
      "\n"
      "The configuration service's tables as files, one per table (DIR/TABLE.json, a JSON array of\n"
      "the table's rows), in the database of each table's group (the configuration's database\n"
      "section; create the tables with config-migrate first).\n"
      "\n"
      "  export  write every table's file, all read in one snapshot; a file is replaced only by a\n"
      "          complete one\n"
      "  import  check every row of the files, compare them with the database by id, and apply the\n"
      "          difference in one transaction (all or nothing): new rows inserted, changed rows\n"
      "          updated, rows only in the database kept (deleted with --prune); an apply that\n"
      "          changes something is recorded as a numbered release with its author and note\n"
      "  lint    check the files, or without DIR the database, against what the tables document:\n"
      "          named constants, colour filter bounds, CDK codes, references between tables, and\n"
      "          that every boss script compiles and defines its hookAction (it is never run)\n"
      "\n";
  size_t width = 0;
  // The 4 covers the two dashes, the space before the value and at least one space before the
  // help. The longest row, kwil.config.file with FILE, makes 16 + 4 + 4 = 24 for a head of 23
  // characters.
  for (const Option& o : kOptions) width = std::max(width, o.name.size() + o.value.size() + 4);
  for (const Option& o : kOptions) {
    std::string head = "--" + std::string(o.name) + (o.value.empty() ? "" : " " + std::string(o.value));
    head.resize(width, ' ');
    out += "  " + head + std::string(o.help) + "\n";
  }
  out +=
      "\n"
      "Standard output: export lists each file with its number of rows; import prints one summary\n"
      "line per table (--plan also each change); lint prints its findings as\n"
      "\"SEVERITY: TABLE id=N member: message\". Faults, log lines and errors go to standard error.\n"
      "\n"
      "Exit status: 0 done, or nothing to change, or no error-level finding; 1 invalid files, a\n"
      "failed export or apply (nothing written), or an error-level finding; 2 bad usage or a failed\n"
      "start-up; 4 with import --plan --exit-code, when there are changes to apply.\n";
  return out;
}

}  // namespace configdata
