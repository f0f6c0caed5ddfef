/*
 * Converts the boss hook's context records to JSON and back. Output takes two routes, both driven
 * by the header's VisitFields: to_json builds a value in memory, while WriteJSON streams text
 * straight to an output. Input goes through Reader, whose member names are spelled out by hand in
 * the Read overloads and BossHookActionContextFromJSON, so a new field must be added there as well
 * as in VisitFields. Reader keeps the first error and turns later reads into no-ops, which lets
 * the loading code test for failure once at the end. UnknownContextKeys is a separate pass that
 * only reports and changes nothing in loading.
 */
#include "modules/config/model/boss_hook_context.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/base/closest_name.h"
#include "platform/base/format.h"
#include "platform/base/utf8.h"

namespace model {
namespace {

using nlohmann::json;

// Converting *p picks the to_json overload for R, so a nested record is built by the same field
// visit as a top-level one.
template <class R>
json RefJSON(const std::shared_ptr<R>& p) {
  return p ? json(*p) : json(nullptr);
}

// Wording for the "got ..." half of an error. Signed and unsigned integers both land in the
// default case, so an out-of-range integer reads as "got a number".
const char* KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a flag";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::number_float: return "a fractional number";
    default: return "a number";
  }
}

// Reads the members of one JSON object into a record, collecting the first error.
class Reader {
 public:
  // The reader refers to obj without copying it, so the JSON value must outlive the reader. An
  // empty path marks the root.
  Reader(const json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  const base::Error& error() const { return error_; }

  // An absent member leaves *out at its default, but an explicit null is an error here, unlike in
  // Object and Array.
  template <class I>
  void Int(const char* name, I* out, const char* want) {
    const json* v = Member(name);
    if (v == nullptr) return;
    using L = std::numeric_limits<I>;
    // Non-negative values that fit are taken as unsigned; negative ones fail this test and go to
    // the signed one. For an int8_t, 300 exceeds 127 in both tests and is refused, while -5 passes
    // the second. A fraction matches neither, so even 5.0 is refused.
    if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(L::max())) {
      *out = static_cast<I>(v->get<uint64_t>());
    } else if (v->is_number_integer() && v->get<int64_t>() >= static_cast<int64_t>(L::min()) &&
               v->get<int64_t>() <= static_cast<int64_t>(L::max())) {
      *out = static_cast<I>(v->get<int64_t>());
    } else {
      Fail(name, want, *v);
    }
  }
  void Flag(const char* name, bool* out) {
    const json* v = Member(name);
    if (v == nullptr) return;
    if (v->is_boolean()) *out = v->get<bool>(); else Fail(name, "a flag", *v);
  }
  // Whole numbers are accepted too, and the value is narrowed from double to float, so it may lose
  // digits.
  void Float(const char* name, float* out) {
    const json* v = Member(name);
    if (v == nullptr) return;
    if (v->is_number()) *out = static_cast<float>(v->get<double>()); else Fail(name, "a number", *v);
  }
  void Text(const char* name, std::string* out) {
    const json* v = Member(name);
    if (v == nullptr) return;
    if (v->is_string()) *out = v->get<std::string>(); else Fail(name, "a string", *v);
  }
  // Appends to *out and stops at the first bad element. Elements already appended stay there;
  // ReadRef then drops the whole record, so a partial list never reaches the context.
  void Int8List(const char* name, std::vector<int8_t>* out) {
    const json* v = Member(name);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail(name, "an array of signed 8-bit integers", *v);
    for (size_t i = 0; i < v->size() && !error_; ++i) {
      // Int reads named members only, so each element is wrapped in a one-member object to reuse
      // its range check.
      const json wrapped = json::object({{"v", (*v)[i]}});
      Reader element(wrapped, Path(name) + "[" + std::to_string(i) + "]");
      int8_t x = 0;
      element.Int("v", &x, "a signed 8-bit integer");
      if (element.error()) {
        // The element's own error would name the wrapper member, as in "our_attack.status[1].v",
        // so it is replaced by one that ends at the index. For [1, 200] it reads
        // "our_attack.status[1]: want a signed 8-bit integer, got a number".
        error_ = base::Error::New(base::Sprintf("%s: want a signed 8-bit integer, got %s",
                                                element.path_, KindOf((*v)[i])));
      }
      out->push_back(x);
    }
  }
  // A nested object (nullptr: absent or null), with its path.
  const json* Object(const char* name, std::string* path) {
    // nullptr also comes back after an earlier error or a wrong type, so callers just skip the
    // record and leave the error to the final check. *path is written only on success.
    const json* v = Member(name);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) {
      Fail(name, "an object or null", *v);
      return nullptr;
    }
    *path = Path(name);
    return v;
  }
  const json* Array(const char* name, std::string* path) {
    const json* v = Member(name);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_array()) {
      Fail(name, "an array", *v);
      return nullptr;
    }
    *path = Path(name);
    return v;
  }
  // Brings a nested reader's error up to its parent without replacing one found earlier.
  void SetError(base::Error e) {
    if (!error_) error_ = std::move(e);
  }

 private:
  // Every typed read starts here, so this one test is what stops reading after the first error. It
  // also means Fail can assign error_ without checking it: Fail runs only after a member was
  // returned.
  const json* Member(const char* name) {
    if (error_) return nullptr;
    auto it = obj_.find(name);
    return it == obj_.end() ? nullptr : &*it;
  }
  std::string Path(const char* name) const { return path_.empty() ? name : path_ + "." + name; }
  void Fail(const char* name, const char* want, const json& got) {
    error_ = base::Error::New(base::Sprintf("%s: want %s, got %s", Path(name), want, KindOf(got)));
  }

  const json& obj_;
  std::string path_;
  base::Error error_;
};

// The Read overloads are chosen by record type, which lets ReadRef serve pets and attacks alike.
// Members may be missing; those fields keep their defaults.
void Read(Reader& r, BossHookPetContext* v) {
  r.Int("pet_id", &v->PetID, "an unsigned 32-bit integer");
  r.Int("catch_time", &v->CatchTime, "an unsigned 32-bit integer");
  r.Int("hp", &v->Hp, "an unsigned 32-bit integer");
  r.Int("max_hp", &v->MaxHp, "an unsigned 32-bit integer");
}

void Read(Reader& r, BossHookSkillContext* v) {
  r.Int("skill_id", &v->SkillID, "an unsigned 32-bit integer");
  r.Int("pp", &v->PP, "an unsigned 32-bit integer");
  r.Flag("can_use", &v->CanUse);
}

void Read(Reader& r, BossHookAttackContext* v) {
  r.Int("skill_id", &v->SkillID, "an unsigned 32-bit integer");
  r.Int("attack_time", &v->AttackTime, "an unsigned 32-bit integer");
  r.Int("is_critical", &v->IsCritical, "an unsigned 32-bit integer");
  r.Int("lost_hp", &v->LostHp, "an unsigned 32-bit integer");
  r.Int("gain_hp", &v->GainHp, "a signed 32-bit integer");
  r.Int("remain_hp", &v->RemainHp, "a signed 32-bit integer");
  r.Int("max_hp", &v->MaxHp, "an unsigned 32-bit integer");
  r.Int("state", &v->State, "an unsigned 32-bit integer");
  r.Float("offensive", &v->Offensive);
  r.Int8List("status", &v->Status);
  r.Int8List("prop", &v->Prop);
}

// Fills a fresh record and hands it to *out only when it was read without error, so *out stays
// null for an absent, null or faulty member.
template <class R>
void ReadRef(Reader& r, const char* name, std::shared_ptr<R>* out) {
  std::string path;
  const json* obj = r.Object(name, &path);
  if (obj == nullptr) return;
  Reader nested(*obj, path);
  auto rec = std::make_shared<R>();
  Read(nested, rec.get());
  if (nested.error()) return r.SetError(nested.error());
  *out = std::move(rec);
}

}  // namespace

namespace {

// Builds the JSON value of each field the visitor hands over.
struct ToJSON {
  // Held by reference, so the members land in the caller's object although the visitor itself is a
  // temporary.
  json& j;
  template <class T>
  void operator()(const char* name, const T& value) {
    j[name] = value;
  }
  // More specialized than the overload above, so references come here and a null one still gets
  // its member, with the value null.
  template <class R>
  void operator()(const char* name, const std::shared_ptr<R>& ref) {
    j[name] = RefJSON(ref);
  }
};

template <class R>
json RecordJSON(const R& r) {
  json j = json::object();
  VisitFields(r, ToJSON{j});
  return j;
}

// Writes fields as JSON text, one member per line.
class Writer {
 public:
  Writer(std::ostream& out, int indent, std::vector<std::string>* unrepresentable)
      : out_(out), indent_(indent), unrepresentable_(unrepresentable) {}

  // The opening brace is not indented because the caller has already placed the cursor; depth
  // indents the closing brace, and members sit one level deeper. Names are written unescaped,
  // which relies on VisitFields passing plain identifiers.
  template <class R>
  void Record(const R& r, int depth, const std::string& path) {
    out_ << '{';
    bool first = true;
    VisitFields(r, [&](const char* name, const auto& value) {
      out_ << (first ? "\n" : ",\n");
      first = false;
      Pad(depth + 1);
      out_ << '"' << name << "\": ";
      Value(value, depth + 1, path.empty() ? name : path + "." + name);
    });
    out_ << '\n';
    Pad(depth);
    out_ << '}';
  }

 private:
  // Writes blanks in pieces of up to 256, so 300 blanks go out as 256 and then 44. Neither depth
  // nor indent_ may be negative, as the product is cast to an unsigned size.
  void Pad(int depth) {
    static const std::string kBlanks(256, ' ');
    for (size_t n = static_cast<size_t>(depth * indent_); n > 0;) {
      size_t k = std::min(n, kBlanks.size());
      out_.write(kBlanks.data(), static_cast<std::streamsize>(k));
      n -= k;
    }
  }
  void Value(bool v, int, const std::string&) { out_ << (v ? "true" : "false"); }
  void Value(uint32_t v, int, const std::string&) { out_ << v; }
  void Value(int32_t v, int, const std::string&) { out_ << v; }
  // Without the cast the stream would print the byte as a character: 65 would come out as A.
  void Value(int8_t v, int, const std::string&) { out_ << static_cast<int>(v); }
  void Value(float v, int, const std::string& path) {
    if (!std::isfinite(v)) {
      // The list is optional: without it the value still becomes null, only unreported.
      if (unrepresentable_ != nullptr) {
        unrepresentable_->push_back(path + ": " + (std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity"));
      }
      out_ << "null";
      return;
    }
    // The json library's own number format keeps this text in line with the in-memory route. The
    // float is widened first, so 0.1f shows as 0.10000000149011612.
    out_ << json(static_cast<double>(v)).dump();
  }
  // Text as a JSON string, escaped as it is written (the text can be as large as a call may
  // make it). Invalid UTF-8 becomes U+FFFD.
  void Value(const std::string& v, int, const std::string&) {
    out_ << '"';
    size_t plain = 0;  // start of the run of bytes written as they are
    // Writes the pending bytes from plain up to end. For a"b the quote at index 1 flushes a, the
    // escape follows, plain moves to 2, and the last flush writes b.
    auto flush = [&](size_t end) { out_.write(v.data() + plain, static_cast<std::streamsize>(end - plain)); };
    for (size_t i = 0; i < v.size();) {
      unsigned char c = static_cast<unsigned char>(v[i]);
      if (c >= 0x80) {
        size_t size = 0;
        char32_t r = base::DecodeRune(std::string_view(v).substr(i), size);
        // The size tells a bad byte from a genuine U+FFFD in the text, which takes three bytes and
        // is copied through as it is.
        if (r == base::kRuneError && size == 1) {
          flush(i);
          out_ << "\\ufffd";
          plain = i + 1;
        }
        i += size;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out_ << "\\\""; break;
        case '\\': out_ << "\\\\"; break;
        case '\n': out_ << "\\n"; break;
        case '\t': out_ << "\\t"; break;
        case '\r': out_ << "\\r"; break;
        default: out_ << base::Sprintf("\\u%04x", static_cast<int>(c)); break;
      }
      // Moves past the escaped byte and starts the next run there, so the byte is not written a
      // second time.
      plain = ++i;
    }
    flush(v.size());
    out_ << '"';
  }
  template <class R>
  void Value(const std::shared_ptr<R>& ref, int depth, const std::string& path) {
    if (ref) {
      Record(*ref, depth, path);
    } else {
      out_ << "null";
    }
  }
  template <class T>
  void Value(const std::vector<T>& list, int depth, const std::string& path) {
    if (list.empty()) {
      out_ << "[]";
      return;
    }
    out_ << '[';
    for (size_t i = 0; i < list.size(); ++i) {
      out_ << (i == 0 ? "\n" : ",\n");
      Pad(depth + 1);
      std::string at = path + "[" + std::to_string(i) + "]";
      // Value has no overload for a skill record, so the choice must be made at compile time; a
      // plain if would not compile.
      if constexpr (std::is_same_v<T, BossHookSkillContext>) {
        Record(list[i], depth + 1, at);
      } else {
        Value(list[i], depth + 1, at);
      }
    }
    out_ << '\n';
    Pad(depth);
    out_ << ']';
  }

  std::ostream& out_;
  int indent_;
  std::vector<std::string>* unrepresentable_;
};

}  // namespace

// The json library finds these overloads by argument-dependent lookup, so they must stay in the
// records' own namespace. The action context reaches the other three through its references and
// its skill list.
void to_json(json& j, const BossHookPetContext& v) { j = RecordJSON(v); }
void to_json(json& j, const BossHookSkillContext& v) { j = RecordJSON(v); }
void to_json(json& j, const BossHookAttackContext& v) { j = RecordJSON(v); }
void to_json(json& j, const BossHookActionContext& v) { j = RecordJSON(v); }

void WriteJSON(std::ostream& out, const BossHookActionContext& ctx, int indent, int depth,
               std::vector<std::string>* unrepresentable) {
  // The empty path keeps top-level names free of a leading dot. Entries are appended to
  // unrepresentable, which is not cleared first.
  Writer(out, indent, unrepresentable).Record(ctx, depth, "");
}

namespace {

// The external names of a record's fields.
template <class R>
std::vector<std::string_view> FieldNames() {
  std::vector<std::string_view> names;
  // A default record is enough, since only the names matter. They are string literals, so the
  // views stay valid after the record is gone.
  VisitFields(R{}, [&](const char* name, const auto&) { names.push_back(name); });
  return names;
}

// Reports the unknown members of `obj` (a record of kind `kind`) at `path`, each key of a kind
// once.
void UnknownKeys(const json& obj, const char* kind, const std::vector<std::string_view>& known,
                 const std::string& path, std::vector<std::pair<std::string, std::string>>* seen,
                 std::vector<std::string>* out) {
  // A wrong type is skipped silently here; BossHookActionContextFromJSON is what reports it.
  if (!obj.is_object()) return;
  for (const auto& [key, value] : obj.items()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    // The kind is part of the key: "foo" in both our and opp is reported once, as "our.foo", while
    // "foo" in our_attack gets its own line.
    std::pair<std::string, std::string> once{kind, key};
    if (std::find(seen->begin(), seen->end(), once) != seen->end()) continue;
    seen->push_back(once);
    std::string at = path.empty() ? key : path + "." + key;
    std::string text = base::Sprintf("%s: unknown key, ignored", at);
    if (std::optional<std::string> near = base::ClosestName(key, known)) text += " (did you mean " + *near + "?)";
    out->push_back(text);
  }
}

}  // namespace

std::vector<std::string> UnknownContextKeys(const json& j) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  std::vector<std::pair<std::string, std::string>> seen;
  static const auto kAction = FieldNames<BossHookActionContext>();
  static const auto kPet = FieldNames<BossHookPetContext>();
  static const auto kSkill = FieldNames<BossHookSkillContext>();
  static const auto kAttack = FieldNames<BossHookAttackContext>();
  UnknownKeys(j, "context", kAction, "", &seen, &out);
  for (const char* pet : {"our", "opp"}) {
    // The contains test is required, because operator[] on a const json must not be given a
    // missing key.
    if (j.contains(pet)) UnknownKeys(j[pet], "pet", kPet, pet, &seen, &out);
  }
  for (const char* attack : {"our_attack", "opp_attack"}) {
    if (j.contains(attack)) UnknownKeys(j[attack], "attack", kAttack, attack, &seen, &out);
  }
  if (j.contains("skills") && j["skills"].is_array()) {
    const json& skills = j["skills"];
    for (size_t i = 0; i < skills.size(); ++i) {
      UnknownKeys(skills[i], "skill", kSkill, "skills[" + std::to_string(i) + "]", &seen, &out);
    }
  }
  return out;
}

base::Result<BossHookActionContext> BossHookActionContextFromJSON(const json& j) {
  if (!j.is_object()) return base::Errorf("want an object, got %s", KindOf(j));
  BossHookActionContext ctx;
  Reader r(j, "");
  r.Flag("hookaction", &ctx.HookAction);
  r.Int("round", &ctx.Round, "an unsigned 32-bit integer");
  r.Flag("is_first", &ctx.IsFirst);
  ReadRef(r, "our", &ctx.Our);
  ReadRef(r, "opp", &ctx.Opp);
  std::string path;
  if (const json* skills = r.Array("skills", &path)) {
    // The member order here decides which error is reported when a context has several.
    for (size_t i = 0; i < skills->size() && !r.error(); ++i) {
      std::string at = path + "[" + std::to_string(i) + "]";
      const json& e = (*skills)[i];
      // Needed because a lookup in a non-object finds nothing: without this test, a number in the
      // list would quietly become an all-zero skill. A null element is an error too, unlike a null
      // our or opp.
      if (!e.is_object()) {
        r.SetError(base::Errorf("%s: want an object, got %s", at, KindOf(e)));
        break;
      }
      Reader nested(e, at);
      Read(nested, &ctx.Skills.emplace_back());
      if (nested.error()) r.SetError(nested.error());
    }
  }
  ReadRef(r, "our_attack", &ctx.OurAttack);
  ReadRef(r, "opp_attack", &ctx.OppAttack);
  r.Text("action", &ctx.Action);
  r.Int("skill_id", &ctx.SkillID, "an unsigned 32-bit integer");
  r.Int("catch_time", &ctx.CatchTime, "an unsigned 32-bit integer");
  // This single check covers all the reads above, and a partly filled context is dropped here.
  if (r.error()) return r.error();
  return ctx;
}

}  // namespace model
