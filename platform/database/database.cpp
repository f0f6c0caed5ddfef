#include "platform/database/database.h"

#include <re2/re2.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "platform/base/closest_name.h"
#include "platform/base/format.h"
#include "platform/database/query.h"
#include "platform/log/log.h"

namespace database {
namespace {

const char kLinkPattern[] = R"(^(\w+):(.*?):(.*?)@(\w+?)\((.+?)\)/{0,1}([^\?]*)\?{0,1}(.*?)$)";

// What a link that does not match is told: the form it must have. docs/database-drivers.md
// quotes this text; a test holds the two together.
const char kLinkFormHint[] =
    "a link must have the form type:user:pass@protocol(host:port)/name?key=value&... "
    "(such as pgsql:app:secret@tcp(127.0.0.1:5432)/game); a libpq connection string or a "
    "postgres:// URL is no link: write its parts as the node's keys host, port, user, pass, "
    "name and extra";

struct Field {
  const char* name;
  std::string Node::*member;
};
const Field kFields[] = {
    {"host", &Node::Host}, {"port", &Node::Port},   {"user", &Node::User},
    {"pass", &Node::Pass}, {"name", &Node::Name},   {"type", &Node::Type},
    {"link", &Node::Link}, {"extra", &Node::Extra}, {"role", &Node::Role},
    {"timezone", &Node::Timezone},
};

// The keys a node is known to take, for "did you mean": its fields first (so that they win a
// tie), then the framework's settings that have no effect on the connection here.
const std::vector<std::string_view>& knownKeys() {
  static const std::vector<std::string_view> keys = {
      "host", "port", "user", "pass", "name", "type", "link", "extra", "role", "weight", "timezone",
      "charset", "protocol", "namespace", "prefix", "debug", "dryRun", "maxIdle", "maxOpen", "maxLifeTime",
      "queryTimeout", "execTimeout", "tranTimeout", "prepareTimeout", "createdAt", "updatedAt", "deletedAt",
      "timeMaintainDisabled"};
  return keys;
}

bool isKnownKey(std::string_view key) {
  for (std::string_view k : knownKeys()) {
    if (conf::LooseNameEquals(key, k)) return true;
  }
  return false;
}

// The field names in the order the environment is read; weight is not a text field.
const char* const kEnvFields[] = {"host", "port", "user", "pass", "name", "type",
                                  "link", "extra", "role", "weight", "timezone"};

// Sets the field of `node` that `key` names (loosely); false when it names none.
bool setField(Node& node, std::string_view key, const std::string& text) {
  for (const Field& f : kFields) {
    if (conf::LooseNameEquals(key, f.name)) {
      node.*f.member = text;
      return true;
    }
  }
  if (conf::LooseNameEquals(key, "weight")) {
    try {
      node.Weight = std::stoi(text);
    } catch (const std::exception&) {
      node.Weight = 0;  // not a number: no share
    }
    return true;
  }
  return false;
}

// Fills the fields of a node that has a link from that link and its Extra.
base::Error applyLink(Node& node, std::string_view group) {
  auto parts = MatchLink(node.Link, node.Type);
  if (!parts) return base::Errorf("invalid link configuration for database group %q: %s", group, kLinkFormHint);
  node.Type = parts->type;
  node.User = parts->user;
  node.Pass = parts->pass;
  if (parts->protocol == "file") {
    node.Name = parts->address;
  } else {
    size_t colon = parts->address.find(':');
    bool two = colon != std::string::npos && parts->address.find(':', colon + 1) == std::string::npos;
    node.Host = parts->address.substr(0, colon);
    if (two) node.Port = parts->address.substr(colon + 1);
    node.Name = parts->name;
  }
  if (!parts->extra.empty()) node.Extra = parts->extra;
  if (node.Extra.empty()) return {};
  auto pairs = ParseQuery(node.Extra);
  if (!pairs.ok()) return base::Errorf("extra of database group %q: %w", group, pairs.error());
  std::string link = node.Link;
  for (const auto& [key, value] : *pairs) setField(node, key, value);
  node.Link = link;  // the link stays as written
  return {};
}

// Where a node sits in the file: its dotted path ("database.default", "database.default.0",
// "database") and the prefix of its environment variables (the path by the settings rule,
// with "_").
struct NodePlace {
  std::string path;
  std::string envPrefix;
};

NodePlace placeOf(std::string_view group, std::optional<size_t> index, bool sectionItself) {
  std::string path = "database";
  if (!sectionItself) {
    path += "." + std::string(group);
    if (index) path += "." + std::to_string(*index);
  }
  return {path, conf::EnvName(path) + "_"};
}

// Sets every field whose variable is set, even to an empty text (which empties the field).
// `link` is skipped when `withLink` is false.
void applyEnvironment(Node& node, const NodePlace& place, const Environment& env, bool withLink) {
  if (!env) return;
  for (const char* field : kEnvFields) {
    if (!withLink && std::string_view(field) == "link") continue;
    if (auto value = env(place.envPrefix + conf::EnvName(field))) setField(node, field, *value);
  }
}

// A node from one section of the configuration, its environment variables applied: they win
// over the file and over the pieces of a link. When the section is the database section
// itself, its entries that are sections or lists are groups, not keys of the node.
base::Result<Node> readNode(const conf::Value& section, std::string_view group, const NodePlace& place,
                            bool sectionItself, const Environment& env, std::vector<UnknownKey>* unknown) {
  Node node;
  for (const auto& [key, value] : section.items()) {
    const bool nested = value.is_object() || value.is_array();
    if (sectionItself && nested) continue;
    if (!nested && setField(node, key, conf::ToText(value))) continue;
    if (unknown != nullptr && !isKnownKey(key)) {
      unknown->push_back({place.path, key, base::ClosestName(key, knownKeys())});
    }
  }
  applyEnvironment(node, place, env, true);
  if (!node.Link.empty()) {
    if (base::Error err = applyLink(node, group)) return err;
    applyEnvironment(node, place, env, false);
  }
  return node;
}

bool carriesNodeKey(const conf::Value& section) {
  for (const auto& [key, value] : section.items()) {
    if (value.is_object() || value.is_array()) continue;
    if (conf::LooseNameEquals(key, "link") || conf::LooseNameEquals(key, "host")) return true;
  }
  return false;
}

// The entry of `section` whose value is a section or a list and whose name looks like a slip
// for `meant` ("databse" for "database", "defualt" for "default"): " (did you mean ...?)".
std::string didYouMean(const conf::Value& section, std::string_view meant) {
  if (!section.is_object()) return "";
  for (const auto& [key, value] : section.items()) {
    if ((!value.is_object() && !value.is_array()) || key == meant) continue;
    if (base::ClosestName(key, {meant})) return base::Sprintf(" (found %q: did you mean %s?)", key, meant);
  }
  return "";
}

const conf::Value* databaseSection(const conf::Value& root) {
  if (!root.is_object()) return nullptr;
  for (const auto& [key, value] : root.items()) {
    if (conf::LooseNameEquals(key, "database") && value.is_object()) return &value;
  }
  return nullptr;
}

struct Cache {
  std::mutex mu;
  std::map<std::string, Node, std::less<>> nodes;
  RandomIntn intn;
  std::set<std::pair<std::string, std::string>> warned;  // (node path, key)
};

Cache& cache() {
  static Cache* c = new Cache;  // lives as long as the process
  return *c;
}

int64_t defaultIntn(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace

bool NamesNodeField(std::string_view key) {
  for (const Field& f : kFields) {
    if (conf::LooseNameEquals(key, f.name)) return true;
  }
  return conf::LooseNameEquals(key, "weight");
}

std::optional<LinkParts> MatchLink(std::string_view link, std::string_view type) {
  static const RE2 kLink(kLinkPattern);
  std::string text(link);
  if (!type.empty() && !text.starts_with(std::string(type) + ":")) text = std::string(type) + ":" + text;
  LinkParts p;
  if (!RE2::FullMatch(text, kLink, &p.type, &p.user, &p.pass, &p.protocol, &p.address, &p.name,
                      &p.extra)) {
    return std::nullopt;
  }
  return p;
}

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

base::Result<std::vector<Node>> GroupNodes(const conf::Value& root, std::string_view group, const Environment& env,
                                           std::vector<UnknownKey>* unknown) {
  const conf::Value* section = databaseSection(root);
  if (section == nullptr) return base::Errorf("no database configuration found%s", didYouMean(root, "database"));
  std::vector<Node> nodes;
  auto entry = section->find(std::string(group));
  if (entry != section->end() && entry->is_object()) {
    auto node = readNode(*entry, group, placeOf(group, std::nullopt, false), false, env, unknown);
    if (!node.ok()) return node.error();
    nodes.push_back(std::move(*node));
  } else if (entry != section->end() && entry->is_array()) {
    for (size_t i = 0; i < entry->size(); ++i) {
      const conf::Value& element = (*entry)[i];
      if (!element.is_object()) continue;
      auto node = readNode(element, group, placeOf(group, i, false), false, env, unknown);
      if (!node.ok()) return node.error();
      nodes.push_back(std::move(*node));
    }
  } else if (group == "default" && section->find("default") == section->end() &&
             carriesNodeKey(*section)) {
    auto node = readNode(*section, group, placeOf(group, std::nullopt, true), true, env, unknown);
    if (!node.ok()) return node.error();
    nodes.push_back(std::move(*node));
  }
  if (nodes.empty()) {
    return base::Errorf("database configuration node %q is not found%s", group, didYouMean(*section, group));
  }
  return nodes;
}

base::Result<Node> PickPrimary(const std::vector<Node>& nodes, std::string_view group,
                               const RandomIntn& intn) {
  std::vector<const Node*> primaries;
  for (const Node& n : nodes) {
    if (n.Role != "slave") primaries.push_back(&n);
  }
  if (primaries.empty()) return base::Errorf("no primary node configured for database group %q", group);
  if (primaries.size() == 1) return *primaries[0];
  bool allZero = true;
  for (const Node* n : primaries) allZero = allZero && n->Weight <= 0;
  int64_t total = 0;
  for (const Node* n : primaries) total += allZero ? 100 : std::max(n->Weight, 0) * int64_t{100};
  int64_t r = intn(total);
  int64_t upper = 0;
  for (const Node* n : primaries) {
    upper += allZero ? 100 : std::max(n->Weight, 0) * int64_t{100};
    if (r < upper) return *n;
  }
  return *primaries.back();  // unreachable while intn keeps to [0, total)
}

base::Result<Node> GetNode(std::string_view group) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  if (auto it = c.nodes.find(group); it != c.nodes.end()) return it->second;
  const base::Result<conf::Value>& root = conf::ProcessFile();
  if (!root.ok()) return base::Errorf("read database configuration: %w", root.error());
  std::vector<UnknownKey> unknown;
  auto nodes = GroupNodes(*root, group, ProcessEnvironment, &unknown);
  for (const UnknownKey& u : unknown) {
    if (c.warned.emplace(u.node, u.key).second) logging::WriteWarning(UnknownKeyWarning(u));
  }
  if (!nodes.ok()) {
    // Which file lacks the group: a foreign file found first is a common cause.
    return base::Errorf("configuration file %s: %w", base::Quote(conf::ProcessFilePath()), nodes.error());
  }
  auto node = PickPrimary(*nodes, group, c.intn ? c.intn : RandomIntn(defaultIntn));
  if (!node.ok()) return node.error();
  c.nodes.emplace(std::string(group), *node);
  return node;
}

std::string UnknownKeyWarning(const UnknownKey& u) {
  std::string text = base::Sprintf("database node %q: unknown key %q is ignored", u.node, u.key);
  if (u.suggestion) text += " (did you mean " + *u.suggestion + "?)";
  return text;
}

std::string PasswordSources(std::string_view group) {
  return base::Sprintf(
      "no password is configured: set pass in the node or %s, or PGPASSWORD, or add a line for the server to "
      "~/.pgpass (or to the file PGPASSFILE names)",
      placeOf(group, std::nullopt, false).envPrefix + "PASS");
}

void TEST_SetRandom(RandomIntn intn) {
  std::lock_guard lock(cache().mu);
  cache().intn = std::move(intn);
}

void TEST_Reset() {
  std::lock_guard lock(cache().mu);
  cache().nodes.clear();
  cache().warned.clear();
}

}  // namespace database
