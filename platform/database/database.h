// database: the database groups of the configuration file, and the node each group uses.
//
// Layout: groups live under the top-level section `database` (its name matched loosely, see
// conf::LooseNameEquals). An entry whose value is a section is a group of one node; an entry
// whose value is a list of sections is a group of one node per element. When the section
// itself carries `link` or `host` and has no entry "default", the section is also read as the
// one node of group "default". Node keys match the Node fields loosely; other keys are
// ignored; numbers are taken as their text.
//
// A node with a `link` in the form "type:user:pass@protocol(host:port)/name?extra" has its
// fields filled from the link (Link itself stays as written), then its Extra parsed as a query
// string whose keys may set node fields. A link of another form makes the group invalid.
//
// The group's node is its primary (Role not "slave"); among several, one is picked at random
// by Weight. Error texts never contain a link or a password.
//
// Thread-safety: all functions may be called from any thread. GetNode keeps each group's node
// for the life of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/config/config.h"
#include "platform/database/node.h"

namespace database {

// A uniformly random integer in [0, n); n > 0.
using RandomIntn = std::function<int64_t(int64_t n)>;

// The pieces of a link in the framework's link form.
struct LinkParts {
  std::string type;
  std::string user;
  std::string pass;
  std::string protocol;
  std::string address;  // the text inside the parentheses
  std::string name;
  std::string extra;
};

// True when `key` names a node field (host, port, user, pass, name, type, link, extra, role,
// weight, timezone), compared loosely: such a key in a link's query string sets that field.
bool NamesNodeField(std::string_view key);

// Matches `link` against the link form. When `type` is not empty and the link does not begin
// with type + ":", that prefix is put in front for the match. Nothing when it does not match.
std::optional<LinkParts> MatchLink(std::string_view link, std::string_view type);

// The nodes of `group` in `root` (the whole configuration tree), links applied, in the order
// written. An error when there is no `database` section, the group is not configured or a link
// does not have the link form.
base::Result<std::vector<Node>> GroupNodes(const conf::Value& root, std::string_view group);

// The primary of `nodes` chosen by weight with `intn`; an error when there is none.
base::Result<Node> PickPrimary(const std::vector<Node>& nodes, std::string_view group,
                               const RandomIntn& intn);

// The node of `group` from the process's configuration file: read, chosen and kept on the
// first successful call; later calls return the same node. Errors are not kept.
base::Result<Node> GetNode(std::string_view group);

// Test hooks: replace the random source of GetNode (null restores the default) and forget
// every kept node.
void TEST_SetRandom(RandomIntn intn);
void TEST_Reset();

}  // namespace database
