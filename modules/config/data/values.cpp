/*
 * Turns one column's value from database text to file JSON and back, and gives both sides a form
 * to compare. Reading starts with SelectExpression, under the statements of SessionSettings, and
 * ends in AppendJSONForm, which copies, reshapes or reparses the text by the column's storage.
 * Writing goes through Convert, which checks a JSON value and then appends its COPY field, its
 * compare form or both. Convert and AppendCompareForm have to change together, since equal values
 * must give the same bytes from either. Nested records pass through the codec's scratch record and
 * json_, which later calls overwrite.
 */
#include "modules/config/data/values.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/base/format.h"
#include "platform/orm/ddl.h"
#include "platform/orm/text_format.h"
#include "platform/orm/timestamp.h"
#include "modules/config/data/text_forms.h"

namespace configdata {
namespace {

// False when fewer than n characters remain at `at`, so callers may probe a short text without a
// length check of their own.
bool IsDigits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// PostgreSQL's ISO output of a timestamptz ("2026-12-16 13:04:05.25+08", "...+05:30") as RFC
// 3339 ("2026-12-16T13:04:05.25+08:00"); false for any other shape (years past 9999, BC,
// infinity, offsets with seconds).
bool AppendRFC3339(std::string_view t, std::string& out) {
  // The shortest accepted text has 22 characters: 19 for date and time to the second, then a sign
  // and a two-digit offset. The digits are checked for shape only, not for range.
  if (t.size() < 22 || !IsDigits(t, 0, 4) || t[4] != '-' || !IsDigits(t, 5, 2) || t[7] != '-' ||
      !IsDigits(t, 8, 2) || t[10] != ' ' || !IsDigits(t, 11, 2) || t[13] != ':' || !IsDigits(t, 14, 2) ||
      t[16] != ':' || !IsDigits(t, 17, 2)) {
    return false;
  }
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  }
  if (i >= t.size() || (t[i] != '+' && t[i] != '-')) return false;
  std::string_view zone = t.substr(i);
  // The server leaves out the minutes of a whole-hour offset, while RFC 3339 requires them, so +08
  // becomes +08:00 and +05:30 stays.
  std::string offset;
  if (zone.size() == 3 && IsDigits(zone, 1, 2)) {
    offset = std::string(zone) + ":00";
  } else if (zone.size() == 6 && IsDigits(zone, 1, 2) && zone[3] == ':' && IsDigits(zone, 4, 2)) {
    offset = std::string(zone);
  } else {
    return false;
  }
  // Nothing is appended before this point, so a caller that gets false can still write the value
  // in another way.
  out.push_back('"');
  out.append(t.substr(0, 10));
  out.push_back('T');
  out.append(t.substr(11, i - 11));
  out += offset == "+00:00" ? "Z" : offset;
  out.push_back('"');
  return true;
}

// A list of integers as jsonb writes it ("[1, 2, -3]"), compacted; false for anything else.
bool AppendIntegerList(std::string_view t, std::string& out) {
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  // The whole text is checked before the first append, so a refused list leaves `out` untouched
  // for the slower parse. A quote, a letter or a decimal point is enough to refuse; "[1, 2, -3]"
  // passes and comes out as "[1,2,-3]".
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == ',' || c == ' ' || c == '[' || c == ']')) return false;
  }
  for (char c : t) {
    if (c != ' ') out.push_back(c);
  }
  return true;
}

// A text's compare form: a quote, then the text as it is. Unlike its JSON form it needs no
// escaping, and no text's form is that of null.
void AppendTextCompareForm(std::string& out, std::string_view text) {
  out.push_back('"');
  out.append(text);
}

base::Error WantWhole(const ColumnSpec& c, const orm::Json& v) {
  return base::Errorf("want a whole number from %d to %d, got %s", c.min, c.max, Describe(v));
}

// An integer within the column's bounds, as decimal text.
base::Error IntegerText(const ColumnSpec& c, const orm::Json& v, std::string& out) {
  // The unsigned case comes first because is_number_integer is also true for unsigned numbers, and
  // a value above the int64 range would turn negative when read as int64_t.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // A negative max is tested before the cast, which would otherwise turn it into a huge bound.
    if (c.max < 0 || u > static_cast<uint64_t>(c.max)) return WantWhole(c, v);
    out += std::to_string(u);
    return {};
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < c.min || i > c.max) return WantWhole(c, v);
    out += std::to_string(i);
    return {};
  }
  // Floating-point numbers end here too, so 3.0 is refused for an integer column.
  return WantWhole(c, v);
}

// The characters (code points) of valid UTF-8 text.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the top bits 10 and are not counted, so a three-byte character
  // adds one.
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

// Writes `v` with at least `width` digits at `p`; returns the end.
char* PutDigits(char* p, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) *p++ = buf[--n];
  return p;
}

// "2026-12-16 05:04:05.123456+00": a time in UTC, to the microsecond; `trimmed`: as the server
// writes it with DateStyle ISO (no fraction when whole, trailing zeros dropped). Called for
// every time of every row, so it formats by hand.
void AppendUTCText(std::string& out, orm::TimePoint t, bool full) {
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = micros / 1000000, frac = micros % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow to keep the fraction and
  // the time of day non-negative. One microsecond before the epoch gives frac 999999 and secs -1,
  // then rest 86399 and days -1, which prints as 23:59:59.999999 of the day before.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  int64_t days = secs / 86400, rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  orm::CivilFromDays(days, &y, &m, &d);
  char buf[64];
  char* p = PutDigits(buf, y, 4);
  *p++ = '-';
  p = PutDigits(p, m, 2);
  *p++ = '-';
  p = PutDigits(p, d, 2);
  *p++ = ' ';
  p = PutDigits(p, rest / 3600, 2);
  *p++ = ':';
  p = PutDigits(p, rest / 60 % 60, 2);
  *p++ = ':';
  p = PutDigits(p, rest % 60, 2);
  // With `full` the six fraction digits are written even when they are zero. Without it a whole
  // second has no fraction, and 250000 microseconds shrink from ".250000" to ".25".
  if (full || frac != 0) {
    char* const point = p;
    *p++ = '.';
    p = PutDigits(p, frac, 6);
    if (!full) {
      while (p[-1] == '0') --p;
      if (p == point + 1) p = point;
    }
  }
  *p++ = '+';
  *p++ = '0';
  *p++ = '0';
  out.append(buf, static_cast<size_t>(p - buf));
}

// The elements of a list value as text between `open` and `close`, each within the column's
// bounds (integers) or a finite number (floats).
base::Error ListText(const ColumnSpec& c, const orm::Json& v, char open, char close, std::string& out) {
  if (!v.is_array()) return base::Errorf("want %s, got %s", KindText(c.field->type), Describe(v));
  out.push_back(open);
  const orm::Kind element = c.field->type.element;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    const orm::Json& e = v[i];
    base::Error err;
    if (element == orm::Kind::kInt || element == orm::Kind::kUint) {
      // The column's min and max bound each element here, not the list.
      err = IntegerText(c, e, out);
    } else if (!e.is_number() || !std::isfinite(e.get<double>()) ||
               (c.field->type.bits == 32 && std::abs(e.get<double>()) > 3.4028234663852886e38)) {
      err = base::Errorf("want a %d-bit floating-point number, got %s", c.field->type.bits, Describe(e));
    } else {
      orm::Json n;
      if (c.field->type.bits == 32) {
        orm::CodecOf<float>::Write(static_cast<float>(e.get<double>()), n);
      } else {
        orm::CodecOf<double>::Write(e.get<double>(), n);
      }
      out += n.dump();
    }
    // The index counts from zero, so a bad third element is reported under "[2]".
    if (err) return base::Errorf("[%d]: %v", i, err);
  }
  out.push_back(close);
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> SessionSettings() {
  const char* tz = std::getenv("TZ");
  std::string zone = tz != nullptr ? tz : "";
  // POSIX allows a colon before the zone name in TZ; the SET statement needs the bare name. A path
  // to a zone file names no zone for the server and is refused next.
  if (!zone.empty() && zone[0] == ':') zone.erase(0, 1);
  if (zone.empty() || zone[0] == '/') {
    return base::Errorf("the process has no named time zone (TZ is %q)", tz != nullptr ? tz : "");
  }
  // SET LOCAL lasts until the transaction ends, so these must run inside the transaction that
  // reads. AppendRFC3339 recognises only the ISO shape asked for here.
  return std::vector<std::string>{"SET LOCAL TimeZone = " + orm::QuoteLiteral(zone), "SET LOCAL DateStyle = 'ISO, YMD'"};
}

std::string SelectExpression(const ColumnSpec& c, std::string_view alias) {
  std::string name = alias.empty() ? orm::QuoteIdent(c.column) : std::string(alias) + "." + orm::QuoteIdent(c.column);
  // PostgreSQL prints an array in braces, as {1,2}; array_to_json gives [1,2], which
  // AppendJSONForm can copy unchanged.
  return c.storage == Storage::kArray ? "array_to_json(" + name + ")" : name;
}

std::string Describe(const orm::Json& v) {
  switch (v.type()) {
    case orm::Json::value_t::null: return "null";
    case orm::Json::value_t::boolean: return "a flag";
    case orm::Json::value_t::string: return "a string";
    case orm::Json::value_t::array: return "an array";
    case orm::Json::value_t::object: return "an object";
    case orm::Json::value_t::number_integer:
    case orm::Json::value_t::number_unsigned:
    case orm::Json::value_t::number_float: return v.dump();
    default: return "a value";
  }
}

void Codec::AppendJSONForm(const ColumnSpec& c, const std::optional<std::string>& text, std::string& out) {
  if (!text) {
    out += "null";
    return;
  }
  const std::string& t = *text;
  // AppendJSONString refuses text that is not valid UTF-8. The library's dump then takes over,
  // with bad bytes replaced, since its default handler would throw.
  auto asString = [&] {
    if (!AppendJSONString(out, t)) out += orm::Json(t).dump(-1, ' ', false, orm::Json::error_handler_t::replace);
  };
  switch (c.storage) {
    case Storage::kInteger:
    case Storage::kArray: out += t; return;  // int[] is selected as its JSON array
    case Storage::kBool: out += t == "t" ? "true" : "false"; return;
    case Storage::kText: asString(); return;
    case Storage::kTime:
      if (!AppendRFC3339(t, out)) asString();
      return;
    case Storage::kDecimal: {
      char* end = nullptr;
      const double v = std::strtod(t.c_str(), &end);
      if (end == t.c_str() || *end != '\0') return asString();  // NaN and the like
      // The trip through a double drops a numeric's padding zeros, so 1.50 is written as 1.5.
      orm::CodecOf<double>::Write(v, json_);
      out += json_.dump();
      return;
    }
    case Storage::kJson:
    case Storage::kListText: {
      // An empty text in such a column stands for the empty list; Convert writes "[]" back as an
      // empty field, so the two agree.
      if (c.storage == Storage::kListText && t.empty()) {
        out += "[]";
        return;
      }
      // Integer lists skip the JSON parser. A list this refuses is parsed below.
      if (c.field->type.kind == orm::Kind::kList && AppendIntegerList(t, out)) return;
      // The false argument turns exceptions off; malformed text gives a discarded value, which is
      // then written as a string.
      orm::Json parsed = orm::Json::parse(t, nullptr, false);
      if (parsed.is_discarded() || (c.storage == Storage::kListText && !parsed.is_array())) return asString();
      // A record is rewritten through its field table only if it has no unknown member and the
      // codec can read it. Otherwise the parsed JSON is written below, so members the record does
      // not have are kept.
      if (c.field->type.kind == orm::Kind::kRecord && c.field->nested != nullptr && parsed.is_object() &&
          !CheckRecord(c.field->nested(), parsed, "") && !c.field->codec.read(Owner(c), parsed)) {
        c.field->codec.write(Owner(c), json_);
        out += json_.dump(-1, ' ', false, orm::Json::error_handler_t::replace);
        return;
      }
      out += parsed.dump(-1, ' ', false, orm::Json::error_handler_t::replace);
      return;
    }
  }
}

// Walks the value beside the record's field table and returns the first fault, or an empty error
// when every key is known. `path` is the dotted way down to `value`, so key b inside a is reported
// as "a.b"; the outermost call passes an empty one.
base::Error Codec::CheckRecord(const orm::Fields& fields, const orm::Json& value, const std::string& path) {
  if (!value.is_object()) return base::Errorf("want an object, got %s", Describe(value));
  const std::vector<orm::JSONMember>& members = orm::JSONMembers(fields);
  for (const auto& [key, inner] : value.items()) {
    const orm::JSONMember* member = nullptr;
    for (const orm::JSONMember& m : members) {
      if (m.name == key) member = &m;
    }
    const std::string at = path.empty() ? key : path + "." + key;
    if (member == nullptr) return base::Errorf("%s: unknown member", at);
    // Only objects are descended into; a nested member of another kind is left to the codec's
    // read.
    if (member->leaf.field->nested != nullptr && inner.is_object()) {
      if (base::Error err = CheckRecord(member->leaf.field->nested(), inner, at)) return err;
    }
  }
  return {};
}

// Each case finishes its checks before it appends, which keeps both outputs unchanged on error.
// With neither output given, the call only checks.
base::Error Codec::Convert(const ColumnSpec& c, const orm::Json& v, std::string* copy, std::string* compare) {
  if (v.is_null()) {
    // Null is settled before the switch, so the cases below can treat any null they meet inside a
    // list as a fault.
    if (c.schema.notNull || c.schema.primaryKey) {
      return base::Errorf("want %s, got null (the column cannot be empty)", KindText(c.field->type));
    }
    if (copy != nullptr) *copy += "\\N";
    if (compare != nullptr) *compare += "null";
    return {};
  }
  switch (c.storage) {
    case Storage::kInteger: {
      std::string scratch;
      // IntegerText needs somewhere to write even for a bare check, hence the scratch string. The
      // digits are the same in both forms, so they are made once and the part from `at` on is
      // copied to `compare`.
      std::string& out = copy != nullptr ? *copy : compare != nullptr ? *compare : scratch;
      const size_t at = out.size();
      if (base::Error err = IntegerText(c, v, out)) return err;
      if (copy != nullptr && compare != nullptr) compare->append(out, at, std::string::npos);
      return {};
    }
    case Storage::kBool: {
      if (!v.is_boolean()) return base::Errorf("want a flag, got %s", Describe(v));
      if (copy != nullptr) *copy += v.get<bool>() ? "t" : "f";
      // The compare form spells flags as AppendJSONForm does, not as COPY's t and f.
      if (compare != nullptr) *compare += v.get<bool>() ? "true" : "false";
      return {};
    }
    case Storage::kDecimal: {
      if (!v.is_number()) return base::Errorf("want a number, got %s", Describe(v));
      const double d = v.get<double>();
      // A precision of zero skips both limits.
      if (c.precision > 0) {
        const double scaled = d * std::pow(10.0, c.scale);
        // Rounding to the scale must give the number back within a relative 1e-15, which absorbs
        // binary noise. With scale 2, 0.07 scales to about 7.000000000000001 and passes, while
        // 1.005 rounds to 1 and is refused.
        if (std::abs(std::round(scaled) / std::pow(10.0, c.scale) - d) > std::abs(d) * 1e-15) {
          return base::Errorf("want a number with at most %d digits after the point, got %s", c.scale, Describe(v));
        }
        // numeric(5,2) leaves three digits before the point, so the bound is 10^3: 999.99 passes
        // and 1000 is refused.
        if (std::abs(d) >= std::pow(10.0, c.precision - c.scale)) {
          return base::Errorf("want a number below %s in size (the column is numeric(%d,%d)), got %s",
                              base::FormatNumber(std::pow(10.0, c.precision - c.scale)), c.precision, c.scale,
                              Describe(v));
        }
      }
      if (copy != nullptr) *copy += base::FormatNumber(d);
      if (compare != nullptr) {
        orm::CodecOf<double>::Write(d, json_);
        *compare += json_.dump();
      }
      return {};
    }
    case Storage::kText: {
      if (!v.is_string()) return base::Errorf("want a text, got %s", Describe(v));
      const std::string& s = v.get_ref<const std::string&>();
      if (s.find('\0') != std::string::npos) {
        return base::Error::New("the text holds a NUL character (\\u0000), which the database cannot store");
      }
      // The limit counts characters, as varchar does, not bytes; zero means no limit.
      if (c.maxChars > 0 && CharCount(s) > c.maxChars) {
        return base::Errorf("the text has %d characters, more than the column's %d", CharCount(s), c.maxChars);
      }
      if (copy != nullptr) orm::AppendCopyField(*copy, s);
      if (compare != nullptr) AppendTextCompareForm(*compare, s);
      return {};
    }
    case Storage::kTime: {
      if (!v.is_string()) {
        return base::Errorf("want a time text such as \"2026-12-16T13:04:05+08:00\", got %s", Describe(v));
      }
      auto t = orm::ParseDateTime(v.get_ref<const std::string&>(), orm::TimePoint{}, false);
      if (!t.ok()) return base::Errorf("want a time such as \"2026-12-16T13:04:05+08:00\": %v", t.error());
      if (t->time_since_epoch() % std::chrono::microseconds(1) != std::chrono::nanoseconds(0)) {
        return base::Error::New("the time is finer than a microsecond, which the database cannot hold");
      }
      // The COPY field carries its own +00 offset, so the session's time zone does not change what
      // is stored. The compare form drops trailing zeros to match the server's own output under
      // kCompareSettings.
      if (copy != nullptr) AppendUTCText(*copy, *t, true);
      if (compare != nullptr) AppendUTCText(*compare, *t, false);
      return {};
    }
    case Storage::kArray:
    case Storage::kListText:
    case Storage::kJson: {
      std::string text;
      if (c.field->type.kind == orm::Kind::kList) {
        if (base::Error err = ListText(c, v, '[', ']', text)) return err;
      } else {
        if (c.field->nested != nullptr) {
          if (base::Error err = CheckRecord(c.field->nested(), v, "")) return err;
        }
        // Reading into the scratch record and writing back normalises the value, so the spelling
        // and member order in the file do not reach the stored text.
        if (base::Error err = c.field->codec.read(Owner(c), v)) return err;
        c.field->codec.write(Owner(c), json_);
        text = json_.dump();
      }
      if (c.storage == Storage::kListText && c.maxChars > 0 && CharCount(text) > c.maxChars) {
        return base::Errorf("the list is %d characters long as text, more than the column's %d", CharCount(text),
                            c.maxChars);
      }
      if (copy != nullptr) {
        // An array column takes a PostgreSQL array literal: the outer brackets are cut off and
        // braces put on, so [1,2] becomes {1,2}.
        if (c.storage == Storage::kArray) {
          *copy += "{" + text.substr(1, text.size() - 2) + "}";
        } else if (c.storage != Storage::kListText || text != "[]") {  // the empty list is the column's default ''
          orm::AppendCopyField(*copy, text);
        }
      }
      // The compare form is the compact JSON even for the empty list, as AppendJSONForm also gives
      // "[]" for an empty text.
      if (compare != nullptr) *compare += text;
      return {};
    }
  }
  return base::Error::New("unknown storage");
}

// Times rely on the session being in UTC, where the server's text already equals what
// AppendUTCText writes without `full`. Other storages except text share the JSON form, so a change
// to AppendJSONForm also changes comparisons.
void Codec::AppendCompareForm(const ColumnSpec& c, const std::string& text, std::string& out) {
  switch (c.storage) {
    case Storage::kTime: out += text; return;
    case Storage::kText: AppendTextCompareForm(out, text); return;
    default: AppendJSONForm(c, text, out);
  }
}

}  // namespace configdata
