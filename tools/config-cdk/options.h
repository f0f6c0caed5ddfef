// config-cdk's command line: its one table of options, the reader and the usage text.
//
// Every option is one row of the table in options.cpp (name, kind of value, help, reader);
// the reader and UsageText() are both derived from it. An option is written --name VALUE or
// --name=VALUE (one dash will do); each may be given once. The one command, "issue", may
// stand anywhere among the options. The framework's own options (--kwil.config.file,
// --kwil.config.path, --kwil.log.debug) are let through for its configuration reader.
//
// Values are read strictly: whole numbers in decimal without sign or blanks, ID lists as
// ID,ID,... without blanks or empty items. Bounds that concern the codes themselves (count,
// type, ID lists, remark) are service::ValidateIssueOptions's to check.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "modules/config/service/cdk_issue.h"
#include "platform/base/result.h"
#include "platform/orm/timestamp.h"

namespace configcdk {

struct CommandLine {
  bool help = false;            // --help: print the usage text, nothing else
  service::IssueOptions issue;  // everything but validUntil
  std::string validUntil;       // --valid-until as given; read by ReadValidUntil after start-up
  std::string outPath;          // --out; empty: the codes go to standard output; "-": the csv lines do
};

// Reads `args` (the arguments after the program name). The error names the option and the
// fault: "unknown option --x", "--count needs a value", "invalid value \"x\" for --count: not
// a whole number", "--count given twice", "--count is required", "no command given (issue)",
// "unknown command \"x\"".
base::Result<CommandLine> ReadCommandLine(const std::vector<std::string>& args);

// --valid-until: an RFC 3339 time (T and Z in either case; at most 6 fractional digits, as
// the column keeps microseconds), or a date, which means its midnight in the process time
// zone (so start-up must have set the zone); an error quoting the text otherwise.
base::Result<orm::TimePoint> ReadValidUntil(std::string_view text, orm::TimePoint now);

// The usage text: synopsis, one line or more per option, outputs and exit statuses.
std::string UsageText();

}  // namespace configcdk
