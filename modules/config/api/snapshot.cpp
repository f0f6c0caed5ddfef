/*
 * Turns the tables of a release into an immutable Snapshot and looks tables and rows up in it.
 * Build sorts the tables by name, gives each body a content tag, indexes its rows by id and then
 * writes the overview from the finished tables. Find and Row are binary searches, so they depend
 * on the order Build and IndexRows leave behind. An index holds offsets into the table's plain
 * bytes, and Row returns a view of those bytes, valid while the table is.
 */
#include "modules/config/api/snapshot.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "modules/config/api/roles.h"
#include "platform/base/format.h"
#include "platform/http/header_values.h"

namespace configapi {
namespace {

// Clients may keep a copy but must revalidate it, which is where the entity tags come in.
constexpr const char* kCacheControl = "no-cache";

// The first 16 bytes of the SHA-256 of `bytes`, in hex.
std::string ContentTag(std::string_view bytes) {
  // SHA-256 fills all 32 bytes; the tag uses half of them, giving 32 hex digits.
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// The id of a row line: read straight from a leading "id" member, or from the parsed object.
std::optional<int64_t> RowId(std::string_view line) {
  constexpr std::string_view kLead = "{\"id\":";
  // The shortcut spares a JSON parse of the line: {"id":7,"x":1} gives 7 at once. The number must
  // be followed by ',' or '}', so 1.5 or 1e3 falls through to the parser, which refuses it as no
  // integer.
  if (line.starts_with(kLead)) {
    const char* begin = line.data() + kLead.size();
    const char* end = line.data() + line.size();
    int64_t id = 0;
    auto [p, ec] = std::from_chars(begin, end, id);
    if (ec == std::errc() && p != begin && p < end && (*p == ',' || *p == '}') && line.back() == '}') return id;
  }
  // With exceptions off, a malformed line gives a discarded value, which is no object and so ends
  // as nothing.
  nlohmann::json row = nlohmann::json::parse(line, nullptr, false);
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("id");
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// The index of a table's rows, one per line between the brackets.
base::Error IndexRows(TableView& t) {
  // Offsets count from the start of the whole body: in "[\n{"id":7},\n{"id":9}\n]\n" the rows lie
  // at 2 and 12, both 8 long once the comma is off.
  const std::string& b = *t.body.plain;
  size_t pos = 0;
  while (pos < b.size()) {
    size_t end = b.find('\n', pos);
    if (end == std::string::npos) end = b.size();
    std::string_view line(b.data() + pos, end - pos);
    const size_t offset = pos;
    pos = end + 1;
    if (line.empty() || line == "[" || line == "]" || line == "[]") continue;
    if (line.back() == ',') line.remove_suffix(1);
    auto id = RowId(line);
    if (!id) return base::Errorf("table %s: the row at byte %d is not a JSON object with an integer id", t.name, offset);
    t.index.push_back({*id, offset, line.size()});
  }
  // Row searches by id, so file order does not matter; sorting also puts equal ids side by side
  // for the check below.
  std::sort(t.index.begin(), t.index.end(), [](const RowRef& a, const RowRef& b) { return a.id < b.id; });
  for (size_t i = 1; i < t.index.size(); ++i) {
    if (t.index[i].id == t.index[i - 1].id) return base::Errorf("table %s: the id %d is there twice", t.name, t.index[i].id);
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<const Snapshot>> Snapshot::Build(int64_t release, std::vector<TableBytes> tables) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Snapshot> s(new Snapshot());
  s->release_ = release;
  // Find's binary search and the duplicate check below both need this order.
  std::sort(tables.begin(), tables.end(), [](const TableBytes& a, const TableBytes& b) { return a.name < b.name; });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (TableBytes& in : tables) {
    TableView& t = s->tables_.emplace_back();
    t.name = std::move(in.name);
    t.rows = in.rows;
    t.restricted = in.restricted;
    // The tag must be taken before the bytes are moved into the body.
    const std::string tag = ContentTag(in.bytes);
    t.body = http::MakeRepresentation(std::move(in.bytes), "application/json", http::StrongETag(tag), kCacheControl);
    // IndexRows reads t.body.plain, so the body has to be in place first.
    if (base::Error err = IndexRows(t)) return err;
    list.push_back({{"table", t.name},
                    {"rows", t.rows},
                    {"etag", t.body.etag},
                    {"role", RoleName(t.restricted ? Role::kOperator : Role::kReader)}});
  }
  for (size_t i = 1; i < s->tables_.size(); ++i) {
    if (s->tables_[i].name == s->tables_[i - 1].name) return base::Errorf("table %s is there twice", s->tables_[i].name);
  }
  // The ordered JSON type keeps members as written here; the plain one would sort them by key.
  nlohmann::ordered_json overview = {{"release", release}, {"tables", std::move(list)}};
  std::string text = overview.dump() + "\n";
  // The text holds the release number, so the overview's tag changes with the release even when no
  // table does.
  const std::string tag = ContentTag(text);
  s->overview_ = http::MakeRepresentation(std::move(text), "application/json", http::StrongETag(tag), kCacheControl);
  s->loadedAt_ = std::chrono::steady_clock::now();
  return std::shared_ptr<const Snapshot>(std::move(s));
}

const TableView* Snapshot::Find(std::string_view name) const {
  auto it = std::lower_bound(tables_.begin(), tables_.end(), name,
                             [](const TableView& t, std::string_view n) { return t.name < n; });
  return it != tables_.end() && it->name == name ? &*it : nullptr;
}

std::optional<std::string_view> Snapshot::Row(const TableView& table, int64_t id) const {
  auto it = std::lower_bound(table.index.begin(), table.index.end(), id,
                             [](const RowRef& r, int64_t v) { return r.id < v; });
  if (it == table.index.end() || it->id != id) return std::nullopt;
  return std::string_view(*table.body.plain).substr(it->offset, it->length);
}

std::string RowETag(const TableView& table, int64_t id) {
  // The table's tag is "\"hex\"": the row's is "\"hex-id\"".
  std::string tag = table.body.etag;
  // An empty tag would make size() - 1 wrap round; one too short to hold both quotes is returned
  // as it is.
  if (tag.size() < 2) return tag;
  tag.insert(tag.size() - 1, "-" + std::to_string(id));
  return tag;
}

std::string ReleaseJson(int64_t release, const std::vector<std::string>& changed) {
  return nlohmann::json({{"release", release}, {"tables", changed}}).dump();
}

}  // namespace configapi
