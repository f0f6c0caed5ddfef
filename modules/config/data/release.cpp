#include "modules/config/data/release.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "modules/config/data/release_tables.h"
#include "platform/base/format.h"
#include "platform/base/utf8.h"
#include "platform/orm/ddl.h"

namespace configdata {
namespace {

// Spaces other than the ASCII one (no-break, ideographic, ...): printable enough for words.
bool IsSpaceSeparator(char32_t r) {
  return r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000;
}

// An error when `text` is not UTF-8, longer than `max` characters, or holds a character that
// neither prints nor is one of `allowed`.
base::Error CheckWords(std::string_view what, std::string_view text, size_t max, std::u32string_view allowed) {
  const base::UTF8Scan scan = base::ScanUTF8(text, false);
  if (scan.stop == base::UTF8Scan::kNul) return base::Errorf("the %s holds a NUL character", std::string(what));
  if (scan.stop != base::UTF8Scan::kEnd) return base::Errorf("the %s is not UTF-8 text", std::string(what));
  size_t chars = 0;
  for (size_t at = 0; at < text.size();) {
    size_t n = 0;
    const char32_t r = base::DecodeRune(text.substr(at), n);
    if (!base::IsPrintRune(r) && !IsSpaceSeparator(r) && allowed.find(r) == std::u32string_view::npos) {
      return base::Errorf("the %s holds the control or format character U+%04X at character %d", std::string(what),
                          static_cast<uint32_t>(r), chars + 1);
    }
    at += n;
    if (++chars > max) return base::Errorf("the %s is longer than %d characters", std::string(what), max);
  }
  return {};
}

// A column of a row as text for the checksum: times as seconds since the epoch, so that
// neither the time zone nor the date style of the session changes it.
std::string ChecksumPart(const ColumnSpec& c) {
  const std::string name = orm::QuoteIdent(c.column);
  return c.storage == Storage::kTime ? "extract(epoch from " + name + ")" : name;
}

// The JSON value of column `c` of the row `alias`, as RowJSONExpression describes it.
std::string JSONValue(const ColumnSpec& c, std::string_view alias) {
  const std::string name = std::string(alias) + "." + orm::QuoteIdent(c.column);
  if (c.storage == Storage::kListText) {
    // The engine writes a list as "[1,2]" and the empty list as ''; anything else stays text.
    return "CASE WHEN " + name + " = '' THEN '[]'::json WHEN " + name +
           " ~ '^\\[(-?[0-9]+(,-?[0-9]+)*)?\\]$' THEN " + name + "::json ELSE to_json(" + name + ") END";
  }
  return name;
}

}  // namespace

base::Error CheckReleaseInfo(const ReleaseInfo& info) {
  if (info.author.empty()) return base::Error::New("the author is empty");
  if (base::Error e = CheckWords("author", info.author, kMaxAuthorChars, U"")) return e;
  return CheckWords("note", info.note, kMaxNoteChars, U"\n\t");
}

std::string OperatingSystemUser() {
  const uid_t uid = geteuid();
  std::string buffer(16384, '\0');
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr &&
      found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  return base::Sprintf("uid %d", static_cast<int64_t>(uid));
}

base::Error CheckReleaseTables(orm::Tx& tx) {
  auto rows = tx.Rows({"SELECT to_regclass($1) IS NOT NULL, to_regclass($2) IS NOT NULL", "release tables"},
                      {orm::QuoteIdent(kReleaseTable), orm::QuoteIdent(kReleaseRowTable)});
  if (!rows.ok()) return base::Errorf("look for the release tables: %w", rows.error());
  const orm::Row& r = rows->front();
  for (size_t i = 0; i < 2; ++i) {
    if (r[i] != std::optional<std::string>("t")) {
      return base::Errorf("table %s does not exist; run config-migrate first", i == 0 ? kReleaseTable : kReleaseRowTable);
    }
  }
  return {};
}

base::Result<int64_t> CurrentRelease(orm::Tx& tx) {
  if (base::Error e = CheckReleaseTables(tx)) return e;
  auto rows = tx.Rows({"SELECT coalesce(max(" + orm::QuoteIdent("id") + "), 0) FROM " + orm::QuoteIdent(kReleaseTable),
                       "current release"});
  if (!rows.ok()) return base::Errorf("read the current release: %w", rows.error());
  return std::strtoll(rows->front()[0].value_or("0").c_str(), nullptr, 10);
}

base::Result<TableState> ReadTableState(orm::Tx& tx, const TableSpec& table) {
  std::string row;
  for (const ColumnSpec& c : table.columns) row += (row.empty() ? "" : ", ") + ChecksumPart(c);
  auto rows = tx.Rows({"SELECT count(*), coalesce(bit_xor(hashtextextended(ROW(" + row + ")::text, 0)), 0) FROM " +
                           orm::QuoteIdent(table.table),
                       "table state " + table.table});
  if (!rows.ok()) return base::Errorf("read the state of %s: %w", table.table, rows.error());
  TableState state;
  state.rows = std::strtoll(rows->front()[0].value_or("0").c_str(), nullptr, 10);
  state.checksum = rows->front()[1].value_or("0");
  return state;
}

std::string RowJSONExpression(const TableSpec& table, std::string_view alias) {
  // A function takes at most 100 arguments: a table of more than 50 columns joins objects of 50
  // members (as jsonb, which alone can join them; its members then come in its own order).
  constexpr size_t kPerObject = 50;
  std::vector<std::string> objects;
  for (size_t i = 0; i < table.columns.size(); i += kPerObject) {
    std::string members;
    for (size_t k = i; k < table.columns.size() && k < i + kPerObject; ++k) {
      const ColumnSpec& c = table.columns[k];
      members += (members.empty() ? "" : ", ") + orm::QuoteLiteral(c.member) + ", " + JSONValue(c, alias);
    }
    objects.push_back(members);
  }
  if (objects.size() == 1) return "json_build_object(" + objects[0] + ")";
  std::string out;
  for (const std::string& members : objects) out += (out.empty() ? "(" : " || ") + std::string("jsonb_build_object(") + members + ")";
  return out + ")::json";
}

}  // namespace configdata
