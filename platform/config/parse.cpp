// Parse and LoadFile: the format by name or extension, or detected from the content.
//
// The parsers live one per file (json.cpp, toml.cpp, ...); the limits they share in budget.h.
// Parsers that throw are wrapped here so that nothing escapes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/base/format.h"
#include "platform/config/budget.h"
#include "platform/config/config.h"
#include "platform/config/formats.h"

namespace conf {

namespace internal {

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// Splits `path` at its last dot: the parent's path ("" when there is none) and the last part.
std::pair<std::string_view, std::string_view> SplitLast(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, dot), path.substr(dot + 1)};
}

}  // namespace

Value& DottedSection(Value& base, int depth, std::string_view path, int line, Budget& budget) {
  Value* node = &base;
  if (path.empty()) return *node;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    const std::string part(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (part.empty()) throw ParseFailure{base::Sprintf("line %d: empty part in name %q", line, std::string(path))};
    ++depth;
    if (depth > kMaxDepth) throw ParseFailure{base::Sprintf("line %d: nesting deeper than %d levels", line, kMaxDepth), true};
    Value& child = (*node)[part];
    if (child.is_null()) {
      budget.Enter(depth);
      child = Value::object();
    }
    if (!child.is_object()) {
      throw ParseFailure{base::Sprintf("line %d: name %q extends a value", line, std::string(path))};
    }
    node = &child;
    if (dot == std::string_view::npos) return *node;
    start = dot + 1;
  }
}

void SetDotted(Value& section, int depth, std::string_view key, Value value, int line, Budget& budget) {
  const auto [parentPath, last] = SplitLast(key);
  if (last.empty() || key.front() == '.') throw ParseFailure{base::Sprintf("line %d: empty part in name %q", line, std::string(key))};
  const int parentDepth = depth + (parentPath.empty() ? 0 : 1 + static_cast<int>(std::count(parentPath.begin(), parentPath.end(), '.')));
  Value& parent = DottedSection(section, depth, parentPath, line, budget);
  const std::string name(last);
  if (parent.contains(name) && parent[name].is_object()) {
    throw ParseFailure{base::Sprintf("line %d: key %q is also a section", line, std::string(key))};
  }
  budget.Enter(parentDepth + 1);
  parent[name] = std::move(value);
}

}  // namespace internal

namespace {

using namespace internal;

std::string_view StripBom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

bool HasSectionHeader(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view l = Trim(raw);
    if (l.size() >= 2 && l.front() == '[' && l.back() == ']') return true;
  }
  return false;
}

using Parser = Value (*)(std::string_view);

Parser ParserFor(std::string_view format) {
  std::string f = Lower(format);
  if (f == "json") return ParseJson;
  if (f == "toml") return ParseToml;
  if (f == "yaml" || f == "yml") return ParseYaml;
  if (f == "ini") return ParseIni;
  if (f == "xml") return ParseXml;
  if (f == "properties") return ParseProperties;
  return nullptr;
}

// The first format whose parser accepts the text. YAML takes almost any text as one scalar,
// so it only counts when it yields a section or a list.
Value Detect(std::string_view text) {
  std::string_view t = Trim(text);
  if (t.empty()) return Value::object();
  if (t[0] == '<') return ParseXml(text);
  std::vector<Parser> order;
  if (t[0] == '{') order = {ParseJson, ParseYaml};
  else order = {ParseToml, ParseJson, ParseYaml};
  order.push_back(HasSectionHeader(text) ? ParseIni : ParseProperties);
  // A text that one of the structured formats refused for its size is not taken as INI or
  // properties instead (those read almost anything); the limit is reported.
  std::optional<ParseFailure> limit;
  for (Parser p : order) {
    if (limit && (p == ParseIni || p == ParseProperties)) break;
    try {
      Value v = p(text);
      if (v.is_object() || (p != ParseYaml && v.is_array())) return v;
    } catch (const ParseFailure& f) {
      if (f.limit && !limit) limit = f;
    }
  }
  if (limit) throw *limit;
  throw ParseFailure{"format not recognised (none of toml, yaml, json, ini, xml, properties)"};
}

}  // namespace

base::Result<Value> Parse(std::string_view text, std::string_view format) {
  text = StripBom(text);
  if (text.find('\0') != std::string_view::npos) return base::Errorf("binary content (NUL byte)");
  try {
    Value v;
    if (format.empty()) {
      v = Detect(text);
    } else {
      Parser p = ParserFor(format);
      if (!p) return base::Errorf("unknown configuration format %q", std::string(format));
      v = p(text);
    }
    // Keys are looked up by path, so a document whose top is a bare value holds no setting.
    if (!v.is_object() && !v.is_array()) return base::Errorf("the document is not a section or a list");
    return v;
  } catch (const ParseFailure& f) {
    return base::Error::New(f.message);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  } catch (...) {
    return base::Error::New("unknown parser failure");
  }
}

namespace {

// The system's reason in a message's words: "permission denied", not "Permission denied".
std::string Reason(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

base::Result<Value> LoadFile(const std::string& path) {
  namespace fs = std::filesystem;
  // Opened without waiting: a pipe or device in the file's place must not block start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Errorf("read configuration file %q: %s", path, Reason(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Errorf("read configuration file %q: %s", path, Reason(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Errorf("read configuration file %q: %s", path,
                        S_ISDIR(st.st_mode) ? "it is a folder, not a file" : "not a regular file");
  }
  if (static_cast<uintmax_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return base::Errorf("read configuration file %q: larger than %d bytes", path, kMaxFileBytes);
  }
  // Room for one byte more than fstat saw, to notice a file that grew since; it may grow to one
  // byte over the limit, which tells a file too large.
  constexpr size_t kRoomLimit = static_cast<size_t>(kMaxFileBytes) + 1;
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (true) {
    if (got == text.size()) {
      if (text.size() >= kRoomLimit) break;
      text.resize(std::min(text.size() * 2, kRoomLimit));
    }
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Errorf("read configuration file %q: %s", path, Reason(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > kMaxFileBytes) return base::Errorf("read configuration file %q: larger than %d bytes", path, kMaxFileBytes);
  text.resize(got);
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::string format = ParserFor(ext) ? ext : "";
  auto r = Parse(text, format);
  if (!r.ok()) return base::Errorf("parse configuration file %q: %w", path, r.error());
  return r;
}

}  // namespace conf
