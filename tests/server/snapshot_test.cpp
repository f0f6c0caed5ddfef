// A snapshot built from tables' file forms: the row index, the entity tags (from the bytes,
// so an unchanged table keeps its tag), the overview, and file forms it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "modules/config/api/snapshot.h"
#include "platform/http/gzip.h"

namespace configapi {
namespace {

std::string Rows(const std::vector<std::string>& rows) {
  if (rows.empty()) return "[]\n";
  std::string out = "[\n";
  for (size_t i = 0; i < rows.size(); ++i) out += rows[i] + (i + 1 < rows.size() ? ",\n" : "\n");
  return out + "]\n";
}

std::shared_ptr<const Snapshot> Build(int64_t release, std::vector<TableBytes> tables) {
  auto s = Snapshot::Build(release, std::move(tables));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : nullptr;
}

TEST(Snapshot, TablesRowsAndOverview) {
  std::vector<std::string> shop;
  for (int id = 1; id <= 300; ++id) shop.push_back("{\"id\":" + std::to_string(id) + ",\"price\":" + std::to_string(id * 3) + "}");
  const std::string shopBytes = Rows(shop);
  auto s = Build(7, {{"config_shop", shopBytes, 300, false},
                     {"server_list", Rows({R"({"id":5,"password":"p"})"}), 1, true},
                     {"config_empty", "[]\n", 0, false},
                     // id not first: found by parsing the row
                     {"config_odd", Rows({R"({"name":"x","id":12})", R"({"id" : 3})"}), 2, false}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Release(), 7);
  ASSERT_EQ(s->Tables().size(), 4u);
  EXPECT_EQ(s->Tables().front().name, "config_empty") << "by name";

  const TableView* t = s->Find("config_shop");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*t->body.plain, shopBytes) << "the export's bytes as they are";
  ASSERT_TRUE(t->body.gzip);
  EXPECT_EQ(*http::Gunzip(*t->body.gzip, 1 << 20), shopBytes);
  EXPECT_EQ(t->body.cacheControl, "no-cache");
  EXPECT_EQ(s->Row(*t, 1), R"({"id":1,"price":3})");
  EXPECT_EQ(s->Row(*t, 300), R"({"id":300,"price":900})");
  EXPECT_FALSE(s->Row(*t, 0));
  EXPECT_FALSE(s->Row(*t, 301));
  EXPECT_EQ(RowETag(*t, 17), t->body.etag.substr(0, t->body.etag.size() - 1) + "-17\"");

  const TableView* odd = s->Find("config_odd");
  EXPECT_EQ(s->Row(*odd, 12), R"({"name":"x","id":12})");
  EXPECT_EQ(s->Row(*odd, 3), R"({"id" : 3})");
  EXPECT_EQ(s->Find("config_empty")->index.size(), 0u);
  EXPECT_EQ(s->Find("config_nope"), nullptr);
  EXPECT_EQ(s->Find(""), nullptr);

  auto overview = nlohmann::json::parse(*s->Overview().plain);
  EXPECT_EQ(overview["release"], 7);
  ASSERT_EQ(overview["tables"].size(), 4u);
  EXPECT_EQ(overview["tables"][1]["table"], "config_odd");
  EXPECT_EQ(overview["tables"][2]["rows"], 300);
  EXPECT_EQ(overview["tables"][2]["etag"], t->body.etag);
  EXPECT_EQ(overview["tables"][2]["role"], "reader");
  EXPECT_EQ(overview["tables"][3]["role"], "operator") << "a table holding secrets";
}

TEST(Snapshot, TagsFollowTheBytes) {
  auto a = Build(1, {{"t", Rows({R"({"id":1,"v":1})"}), 1, false}, {"u", Rows({R"({"id":1})"}), 1, false}});
  auto b = Build(2, {{"t", Rows({R"({"id":1,"v":2})"}), 1, false}, {"u", Rows({R"({"id":1})"}), 1, false}});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Find("t")->body.etag, b->Find("t")->body.etag);
  EXPECT_EQ(a->Find("u")->body.etag, b->Find("u")->body.etag) << "a table a release leaves alone keeps its tag";
  EXPECT_NE(a->Overview().etag, b->Overview().etag);
  EXPECT_EQ(a->Find("u")->body.etag.front(), '"');
}

TEST(Snapshot, RefusesWhatIsNoFileForm) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a row without id", Rows({R"({"name":"x"})"})},
      {"an id that is text", Rows({R"({"id":"1"})"})},
      {"a line that is no JSON", Rows({"{\"id\":1,\"x\":"})},
      {"an id twice", Rows({R"({"id":1})", R"({"id":1})"})},
  };
  for (const Case& c : cases) {
    auto s = Snapshot::Build(1, {{"t", c.bytes, 1, false}});
    EXPECT_FALSE(s.ok()) << c.what;
  }
  EXPECT_FALSE(Snapshot::Build(1, {{"t", "[]\n", 0, false}, {"t", "[]\n", 0, false}}).ok()) << "a table twice";
}

}  // namespace
}  // namespace configapi
