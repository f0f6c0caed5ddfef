#include "platform/database/database.h"

#include <re2/re2.h>

#include <map>
#include <mutex>
#include <random>

#include "platform/base/format.h"
#include "platform/database/query.h"

namespace database {
namespace {

const char kLinkPattern[] = R"(^(\w+):(.*?):(.*?)@(\w+?)\((.+?)\)/{0,1}([^\?]*)\?{0,1}(.*?)$)";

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
  if (!parts) return base::Errorf("invalid link configuration for database group %q", group);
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

// A node from one section of the configuration.
base::Result<Node> readNode(const conf::Value& section, std::string_view group) {
  Node node;
  for (const auto& [key, value] : section.items()) {
    if (value.is_object() || value.is_array()) continue;
    setField(node, key, conf::ToText(value));
  }
  if (!node.Link.empty()) {
    if (base::Error err = applyLink(node, group)) return err;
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

base::Result<std::vector<Node>> GroupNodes(const conf::Value& root, std::string_view group) {
  const conf::Value* section = databaseSection(root);
  if (section == nullptr) return base::Errorf("no database configuration found");
  std::vector<Node> nodes;
  auto entry = section->find(std::string(group));
  if (entry != section->end() && entry->is_object()) {
    auto node = readNode(*entry, group);
    if (!node.ok()) return node.error();
    nodes.push_back(std::move(*node));
  } else if (entry != section->end() && entry->is_array()) {
    for (const conf::Value& element : *entry) {
      if (!element.is_object()) continue;
      auto node = readNode(element, group);
      if (!node.ok()) return node.error();
      nodes.push_back(std::move(*node));
    }
  } else if (group == "default" && section->find("default") == section->end() &&
             carriesNodeKey(*section)) {
    auto node = readNode(*section, group);
    if (!node.ok()) return node.error();
    nodes.push_back(std::move(*node));
  }
  if (nodes.empty()) return base::Errorf("database configuration node %q is not found", group);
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
  auto nodes = GroupNodes(*root, group);
  if (!nodes.ok()) return nodes.error();
  auto node = PickPrimary(*nodes, group, c.intn ? c.intn : RandomIntn(defaultIntn));
  if (!node.ok()) return node.error();
  c.nodes.emplace(std::string(group), *node);
  return node;
}

void TEST_SetRandom(RandomIntn intn) {
  std::lock_guard lock(cache().mu);
  cache().intn = std::move(intn);
}

void TEST_Reset() {
  std::lock_guard lock(cache().mu);
  cache().nodes.clear();
}

}  // namespace database
