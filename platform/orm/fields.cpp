/*
 * Turns field tables into the flat member lists that drive reading and writing records as JSON.
 * Flatten expands included records into leaves, JSONMembers picks one leaf per JSON name and
 * caches the result, and WriteRecord and ReadRecord walk that list, using Leaf::Reach to find the
 * record that directly holds each member. The cache is the shared state here and is guarded by a
 * mutex.
 */
#include "platform/orm/fields.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/base/format.h"
#include "platform/orm/timestamp.h"

namespace orm {

Fields::Fields(std::initializer_list<Field> fields) : list_(fields) {}

// Returns the innermost record that holds the field, not the field itself, since codecs expect
// their owner. Each step takes the pointer type the step before it produced, so via must run
// outermost first.
const void* Leaf::Reach(const void* record) const {
  for (const Field* f : via) record = f->reach(record);
  return record;
}

void* Leaf::Reach(void* record) const {
  for (const Field* f : via) record = f->reachMut(record);
  return record;
}

namespace {

// Works as a stack: via holds the includes open at this point, and each leaf copies it. Leaves
// point into the tables, which must therefore outlive them.
void FlattenInto(const Fields& fields, int depth, std::vector<const Field*>& via, std::vector<Leaf>& out) {
  for (const Field& f : fields.list()) {
    if (f.IsInclude()) {
      via.push_back(&f);
      FlattenInto(f.included(), depth + 1, via, out);
      via.pop_back();
    } else {
      out.push_back(Leaf{&f, depth, via});
    }
  }
}

}  // namespace

const std::vector<JSONMember>& JSONMembers(const Fields& fields) {
  static std::mutex mu;
  static std::map<const Fields*, std::vector<JSONMember>> cache;
  // The lock covers only lookup and building. The returned reference stays valid after it because
  // map nodes don't move and entries are never erased.
  std::lock_guard lock(mu);
  auto it = cache.find(&fields);
  if (it != cache.end()) return it->second;

  std::vector<JSONMember> members;
  std::map<std::string, size_t> byName;
  for (Leaf& leaf : Flatten(fields)) {
    std::string_view tag = leaf.field->json;
    if (tag == "-") continue;
    size_t comma = tag.find(',');
    JSONMember m;
    m.name = std::string(tag.substr(0, comma));
    if (m.name.empty()) m.name = std::string(leaf.field->name);
    m.omitEmpty = comma != std::string_view::npos && tag.substr(comma + 1).find("omitempty") != std::string_view::npos;
    m.leaf = std::move(leaf);
    // A shallower field replaces the earlier one in its slot, so the name keeps the position where
    // it first appeared. With "id" at depth 1 and then at depth 0, the second wins; equal depths
    // keep the first.
    auto [at, fresh] = byName.emplace(m.name, members.size());
    if (fresh) {
      members.push_back(std::move(m));
    } else if (m.leaf.depth < members[at->second].leaf.depth) {
      members[at->second] = std::move(m);
    }
  }
  return cache.emplace(&fields, std::move(members)).first->second;
}

namespace {

// Builds the path from the inside out: "want a number" becomes "alpha: want a number", then
// "color.alpha: want a number"; an inner "[2]: ..." joins without a dot.
std::string Prefixed(const std::string& name, const std::string& inner) {
  if (inner.rfind("want ", 0) == 0) return name + ": " + inner;
  if (!inner.empty() && inner[0] == '[') return name + inner;
  return name + "." + inner;
}

const char* KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a flag";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return "a fractional number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "a number out of range";
    default: return "a value";
  }
}

}  // namespace

std::vector<Leaf> Flatten(const Fields& fields) {
  std::vector<Leaf> out;
  std::vector<const Field*> via;
  FlattenInto(fields, 0, via, out);
  return out;
}

namespace codec {

void WriteRecord(const Fields& fields, const void* record, Json& out) {
  out = Json::object();
  for (const JSONMember& m : JSONMembers(fields)) {
    const void* owner = m.leaf.Reach(record);
    // Tested before out[m.name], which would already insert the key.
    if (m.omitEmpty && m.leaf.field->codec.isZero(owner)) continue;
    m.leaf.field->codec.write(owner, out[m.name]);
  }
}

// Members are stored one by one, so an error leaves the earlier ones changed; FromJSON and the
// record codec pass a copy for this reason.
base::Error ReadRecord(const Fields& fields, void* record, const Json& in) {
  for (const JSONMember& m : JSONMembers(fields)) {
    auto it = in.find(m.name);
    if (it == in.end()) continue;
    if (base::Error err = m.leaf.field->codec.read(m.leaf.Reach(record), *it)) {
      return base::Error::Wrap(Prefixed(m.name, err.Message()), err);
    }
  }
  return {};
}

std::string TimeText(TimePoint t) { return FormatRFC3339(t); }

base::Error ParseTimeText(const std::string& text, TimePoint* out) {
  auto t = ParseDateTime(text, TimePoint{}, false);
  if (!t.ok()) return base::Error::New("want a time text, got " + base::Quote(text));
  *out = *t;
  return {};
}

base::Error Want(const char* want, const Json& got) {
  return base::Error::New(std::string("want ") + want + ", got " + KindOf(got));
}

// Widening 0.1f directly would print as 0.10000000149011612. Going through its shortest text,
// "0.1", gives the double that prints as 0.1.
double ShortestFloat(float v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace codec
}  // namespace orm
