// database: the database groups of the configuration file, and the node each group uses.
//
// Layout: groups live under the top-level section `database` (its name matched loosely, see
// conf::LooseNameEquals). An entry whose value is a section is a group of one node; an entry
// whose value is a list of sections is a group of one node per element. When the section
// itself carries `link` or `host` and has no entry "default", the section is also read as the
// one node of group "default". Node keys match the Node fields loosely; other keys are
// ignored (unknown ones reported, see UnknownKey); numbers are taken as their text.
//
// Environment: each field of a node that is in the file can be set by the variable of its
// key, by the settings rule (dots to "_", upper case): DATABASE_DEFAULT_PASS for
// database.default.pass, DATABASE_DEFAULT_0_HOST for the first node of a list, DATABASE_PASS
// for the section itself read as the node. A variable that is set wins, even when empty (the
// field is then empty), over the file and over the pieces of a link; DATABASE_..._LINK is
// applied before the link is read. A node the file lacks is not made from variables alone:
// an empty entry (`default: {}`) is enough.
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

// An environment: the value of a variable, or nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
std::optional<std::string> ProcessEnvironment(const std::string& name);

// A key of a node that is no setting a node takes (misspelt, as "password" for "pass"): the
// node's dotted path, the key as written, and the known key it most likely meant.
struct UnknownKey {
  std::string node;
  std::string key;
  std::optional<std::string> suggestion;
};
// The warning for `u`: database node "database.default": unknown key "password" is ignored
// (did you mean pass?). Names keys only, never a value.
std::string UnknownKeyWarning(const UnknownKey& u);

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

// The nodes of `group` in `root` (the whole configuration tree), with the variables of `env`
// (none when empty) and links applied, in the order written. An error when there is no
// `database` section, the group is not configured (both name an entry that looks like a slip
// for the name: "did you mean default?") or a link does not have the link form (the error
// says the form).
// The unknown keys of the nodes read are added to `unknown` when it is given.
base::Result<std::vector<Node>> GroupNodes(const conf::Value& root, std::string_view group,
                                           const Environment& env = {},
                                           std::vector<UnknownKey>* unknown = nullptr);

// Where the password of `group`'s node is read from, for an error that says none was given:
// "no password is configured: set pass in the node or DATABASE_DEFAULT_PASS, or PGPASSWORD,
// or add a line for the server to ~/.pgpass (or to the file PGPASSFILE names)". The variable
// is that of a group written as one section (see the environment rule above).
std::string PasswordSources(std::string_view group);

// The primary of `nodes` chosen by weight with `intn`; an error when there is none.
base::Result<Node> PickPrimary(const std::vector<Node>& nodes, std::string_view group,
                               const RandomIntn& intn);

// The node of `group` from the process's configuration file and environment: read, chosen and
// kept on the first successful call; later calls return the same node. Errors are not kept
// and name the file. Each unknown key of the nodes read gets one warning line (logging::
// WriteWarning) for the life of the process.
base::Result<Node> GetNode(std::string_view group);

// Test hooks: replace the random source of GetNode (null restores the default) and forget
// every kept node.
void TEST_SetRandom(RandomIntn intn);
void TEST_Reset();

}  // namespace database
