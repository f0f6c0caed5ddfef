// The link parser of the database groups over hostile text: the first line of the input is the
// node's type, the rest its link. The link is matched (database::MatchLink), then read as the
// node of group "default" (database::GroupNodes, which applies the link and its query string)
// and the node's connection strings are built from it (pgsql::ConnString, LibpqConnString).
//
// Properties: a node is read exactly when the link matches (or the error is its query string's);
// the node keeps the link as written; errors never hold the link or the node's password.
#include <cstdint>
#include <string>

#include "common/contrib/drivers/pgsql/pgsql.h"
#include "fuzz/fuzz_input.h"
#include "platform/database/database.h"

namespace {

// A connection-string error is one of the builder's fixed texts (naming at most a fixed field
// name) or the query-string parser's, which quotes only the bad escape: no setting's value, so
// no password, can be in it.
bool HoldsNoSetting(const std::string& message) {
  const std::string_view nul = "failed to connect to database: invalid connection string: ";
  if (message.starts_with(nul)) {
    const std::string_view what = std::string_view(message).substr(nul.size());
    for (const char* known : {"the link", "the database name", "a pair of extra", "the value of \"user\"",
                              "the value of \"password\"", "the value of \"host\"", "the value of \"port\"",
                              "the value of \"dbname\"", "the value of \"timezone\""}) {
      if (what == std::string(known) + " holds a NUL byte") return true;
    }
    return false;
  }
  const std::string_view escape = "invalid URL escape ";
  return message.starts_with(escape) && message.size() - escape.size() <= 2 + 3 * 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view link;
  const std::string_view type = fuzz::FirstLine(fuzz::Text(data, size), &link);
  if (link.empty()) return 0;  // no link: the node is read from its other keys
  auto parts = database::MatchLink(link, type);

  conf::Value root = conf::Value::object();
  conf::Value& node = root["database"]["default"];
  node["link"] = std::string(link);
  if (!type.empty()) node["type"] = std::string(type);
  auto nodes = database::GroupNodes(root, "default");
  if (!nodes.ok()) {
    // A fixed text, or one that quotes only the bad escape (at most three bytes,
    // written as %q writes them), never the rest of the link.
    const std::string message = nodes.error().Message();
    if (!parts.has_value()) {
      // The text any link of another form gets, whatever it holds.
      static const std::string fixed =
          database::GroupNodes({{"database", {{"default", {{"link", "x"}}}}}}, "default").error().Message();
      FUZZ_CHECK(fixed.starts_with("invalid link configuration for database group \"default\": a link must have "));
      FUZZ_CHECK(message == fixed);
    } else {
      const std::string_view prefix = "extra of database group \"default\": invalid URL escape ";
      FUZZ_CHECK(message.starts_with(prefix));
      FUZZ_CHECK(message.size() - prefix.size() <= 2 + 3 * 4);
    }
    return 0;
  }
  FUZZ_CHECK(parts.has_value());
  FUZZ_CHECK(nodes->size() == 1);
  const database::Node& n = nodes->front();
  FUZZ_CHECK(n.Link == link);
  (void)database::PickPrimary(*nodes, "default", [](int64_t) -> int64_t { return 0; });
  for (auto build : {&pgsql::ConnString, &pgsql::LibpqConnString}) {
    auto text = build(n);
    if (!text.ok()) FUZZ_CHECK(HoldsNoSetting(text.error().Message()));
  }
  return 0;
}
