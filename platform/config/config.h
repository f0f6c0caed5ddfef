// The configuration reader shared by the whole system.
//
// It finds the configuration file, parses it once per process (on first use) into one variant
// tree, and looks up dotted keys in it. Every supported format (TOML, YAML, JSON, INI, XML,
// properties) loads into the same tree, so lookup, emptiness and conversions are defined once.
//
// Discovery: the file name is "config" unless KWIL_CONFIG_FILE / --kwil.config.file= names
// another name or path. The search folders are the working directory, the main module's
// source folder (when it exists on this machine), and the executable's folder; within each,
// the folder itself, "config/" and "manifest/config", in that order. KWIL_CONFIG_PATH /
// --kwil.config.path= replaces the folder list by its one folder (a folder that does not
// exist, or a file in its place, is an error, treated as "no configuration file"). The name as given is tried first
// through all folders and places; then, when the name has none of the known extensions,
// name.toml, .yaml, .yml, .json, .ini, .xml, .properties, each through all folders and places
// before the next. A match that is a folder does not count. A file without a known extension
// has its format detected from its content.
//
// Errors say what was tried: a file not found is reported with the names, the folders and how
// to point at a file; a folder where a file was named, a file that cannot be read (with the
// system's reason, such as permission denied) and a configured folder that is a file each
// have their own message.
//
// Thread-safety: the process-wide reader loads under a once-flag; afterwards all reads are
// lock-free and safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace conf {

// The variant tree: null, boolean, numbers, text, lists and sections (objects).
using Value = nlohmann::json;

// Where to look for the configuration file.
struct Discovery {
  std::string fileName = "config";       // a name or a path
  std::vector<std::string> folders;      // in search order
};

// Records the main module's source folder (an absolute path fixed at build time). The entry
// calls it before start-up; the folder is searched only when it exists on this machine.
void SetMainSourceFolder(std::string folder);

// The discovery of this process: the framework options (environment and command line), the
// working directory, the main module's source folder and the executable's folder. Fails when
// the configured folder does not exist.
base::Result<Discovery> ProcessDiscovery();

// The path of the file `d` selects, or an error naming what was searched.
base::Result<std::string> Locate(const Discovery& d);

// Parses `path` (format from its extension, else detected from its content). The error names
// the file and, where the parser gives it, the line, or why the file cannot be read (a folder,
// not a regular file, the system's reason). Never throws or blocks, whatever the file holds.
base::Result<Value> LoadFile(const std::string& path);
// Parses text in a named format ("toml", "yaml", "json", "ini", "xml", "properties"), or
// detects the format when `format` is empty. Never throws. Errors (not a section or list at
// the top, a second YAML document, nesting beyond 128 levels, more than 100,000 values, files
// over 1 MiB) never echo the input's text, which may hold a password. The limits are checked
// before or while each format's library builds its own tree, so a hostile file costs at most
// about a second and some tens of megabytes.
//   INI: [section] lines open sections; keys before the first are top-level; a dotted section
//        name or key nests ([redis.kwil] is the section "kwil" inside "redis"); values are
//        text (matching quotes removed); ; and # start comment lines.
//   XML: the root element is the whole file; child elements are sections or, holding only
//        text, values; repeated siblings form a list; attributes are child values.
//   properties: key=value or key: value; # and ! comments; a trailing \ continues the line;
//        a dotted key builds nested sections; \t \n \r \f and \uXXXX escapes are decoded.
//   TOML dates and times become text; YAML plain scalars are typed by the core schema (quoted
//        scalars and scalars tagged !!str stay text).
base::Result<Value> Parse(std::string_view text, std::string_view format);

// The process's configuration tree, loaded once on first use; an error when no file was found
// or the file does not parse.
const base::Result<Value>& ProcessFile();
// The path of the file ProcessFile() found (whether or not it parsed); empty when none was.
const std::string& ProcessFilePath();

// Test hook: forget the loaded file so the next ProcessFile() discovers and loads again.
void TEST_Reset();

// Looks up a dotted key ("server.address"): one section level per part, names compared
// exactly; a part of digits selects a list element. nullptr when not found.
const Value* Lookup(const Value& root, std::string_view key);

// Looks a key up in the process's file (no environment). An error when the reader failed;
// nullptr when the key is not there.
base::Result<const Value*> FileValue(std::string_view key);

// The environment variable of a key: dots to underscores, upper case.
std::string EnvName(std::string_view key);

// Absent (nullptr) or null, empty text, the number zero, false, an empty list or section.
bool IsEmpty(const Value* v);

// Text: a text unchanged; numbers and booleans in their plain form (8081, 1.5, true); lists
// and sections as compact JSON; null as "".
std::string ToText(const Value& v);
// Boolean: a boolean unchanged; a number is true when not zero; a text is false when, case
// ignored, it is "", "0", "f", "false", "no" or "off", true otherwise; lists and sections are
// true when not empty.
bool ToBool(const Value& v);
// Whether ToBool reads `v` by a word it knows: a boolean, a number, null, or a text that is,
// case ignored, "", "0", "f", "false", "no", "off", "1", "t", "true", "yes" or "on". Any other
// text reads as true, so a slip ("flase", "ture") turns a setting on: worth a warning.
bool IsBoolWord(const Value& v);
// The texts ToBool reads as false besides the empty one, for messages: "0, f, false, no and off".
inline constexpr const char* kFalseWords = "0, f, false, no and off";

// Compares names ignoring letter case and every character that is not an ASCII letter or
// digit ("maxIdle" matches "max_idle" and "MAXIDLE").
bool LooseNameEquals(std::string_view a, std::string_view b);

}  // namespace conf
