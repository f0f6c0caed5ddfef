// Every registered table against its hand-written listing (expected_tables.sql): columns with
// types, NOT NULL, defaults, the primary key, indexes and comments.
#include "platform/orm/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "modules/config/data/release_tables.h"
#include "modules/config/model/registrations.h"
#include "modules/dict/model/registrations.h"
#include "platform/orm/ddl.h"

namespace {

// 2026-12-16 10:30:00 in Asia/Shanghai.
orm::TimePoint Now() { return orm::TimePoint(std::chrono::seconds(1797388200)); }

std::string_view TrimLeft(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

// The listing: table name -> its statements, each on one line without the closing ";".
// Lines of a statement are joined by a blank, or by nothing after an opening parenthesis.
std::map<std::string, std::vector<std::string>> ReadListing(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::map<std::string, std::vector<std::string>> out;
  std::vector<std::string>* block = nullptr;
  std::string statement, line;
  while (std::getline(in, line)) {
    std::string_view l = TrimLeft(line);
    if (l.rfind("-- table ", 0) == 0) {
      block = &out[std::string(l.substr(9))];
      continue;
    }
    if (l.empty() || l.rfind("--", 0) == 0) continue;
    if (!statement.empty() && statement.back() != '(') statement += ' ';
    statement += l;
    if (statement.back() == ';') {
      statement.pop_back();
      if (block != nullptr) block->push_back(statement);
      EXPECT_NE(block, nullptr) << "statement before the first table: " << statement;
      statement.clear();
    }
  }
  EXPECT_TRUE(statement.empty()) << "unfinished statement: " << statement;
  return out;
}

// CREATE TABLE "t" (a, b, PRIMARY KEY ("id")) with one column per line.
std::string OneColumnPerLine(const std::string& s) {
  std::string out;
  bool opened = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!opened && s.compare(i, 2, " (") == 0) {
      out += " (\n  ";
      opened = true;
      ++i;
    } else if (s.compare(i, 2, ", ") == 0) {
      out += ",\n  ";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One line per column or statement, indexes sorted (their order is free).
std::vector<std::string> Lines(std::vector<std::string> statements) {
  auto isIndex = [](const std::string& s) {
    return s.rfind("CREATE INDEX", 0) == 0 || s.rfind("CREATE UNIQUE", 0) == 0;
  };
  auto first = std::find_if(statements.begin(), statements.end(), isIndex);
  auto last = std::find_if_not(first, statements.end(), isIndex);
  std::sort(first, last);
  std::vector<std::string> out;
  for (const std::string& s : statements) {
    std::istringstream in(s.rfind("CREATE TABLE", 0) == 0 ? OneColumnPerLine(s) : s);
    for (std::string line; std::getline(in, line);) out.push_back(line);
  }
  return out;
}

// The lines that differ ("- " listed only, "+ " built only), by a longest common subsequence;
// empty when both are the same.
std::string Difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  const size_t n = want.size(), m = got.size();
  std::vector<std::vector<size_t>> common(n + 1, std::vector<size_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      common[i][j] = want[i] == got[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::string out;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && want[i] == got[j]) {
      ++i, ++j;
    } else if (j == m || (i < n && common[i + 1][j] >= common[i][j + 1])) {
      out += "- " + want[i++] + "\n";
    } else {
      out += "+ " + got[j++] + "\n";
    }
  }
  return out;
}

class ModelSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

TEST_F(ModelSchemaTest, EveryRegisteredTableMatchesItsListing) {
  auto listing = ReadListing(KWIL_SOURCE_DIR "/tests/model/expected_tables.sql");
  std::set<std::string> seen;
  for (const auto& part : {model::Registrations(), dict::Registrations(), configdata::ReleaseRegistrations()}) {
    for (const kwil::TableRegistration& r : part) {
      const std::string table = r.table();
      SCOPED_TRACE(table);
      if (!seen.insert(table).second) continue;  // config_map is registered twice
      auto schema = orm::BuildSchema(r.fields(), table, Now());
      ASSERT_TRUE(schema.ok()) << schema.error().Message();
      auto want = listing.find(table);
      ASSERT_NE(want, listing.end()) << "no listing for " << table;
      std::string diff = Difference(Lines(want->second), Lines(orm::CreateStatements(*schema)));
      EXPECT_TRUE(diff.empty()) << "- listed, + built:\n" << diff;
    }
  }
  for (const auto& [table, statements] : listing)
    EXPECT_TRUE(seen.count(table)) << table << " is listed but not registered";
}

}  // namespace
