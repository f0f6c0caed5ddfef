/*
 * Flattens the server's list of command descriptions into one map keyed by lower-case name, then
 * answers lookups from an argument list. FromReply hands each entry to Add, which calls itself for
 * subcommands, and Find prefers a subcommand's entry to its container's.
 */
#include "platform/redis/commands.h"

#include <cctype>

namespace redis {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void CommandTable::Add(const Reply& entry, int depth) {
  const auto& e = entry.elements;
  if (!entry.IsList() || e.size() < 6 || !e[0].IsText() || e[3].type != Reply::Type::kInteger) return;
  Info info;
  info.firstKey = e[3].integer > 0 && e[3].integer < 1000 ? static_cast<int>(e[3].integer) : 0;
  if (e[2].IsList()) {
    for (const Reply& flag : e[2].elements) {
      if (flag.str == "readonly") info.readOnly = true;
      if (flag.str == "movablekeys") info.movableKeys = true;
    }
  }
  // Index 9 lies beyond the six elements checked above, so it needs its own size test. The depth
  // test keeps the recursion to one level.
  info.container = depth == 0 && e.size() >= 10 && e[9].IsList() && !e[9].elements.empty();
  infos_[Lower(e[0].str)] = info;
  if (info.container) {
    for (const Reply& sub : e[9].elements) Add(sub, depth + 1);
  }
}

CommandTable CommandTable::FromReply(const Reply& reply) {
  CommandTable t;
  if (reply.IsList()) {
    for (const Reply& entry : reply.elements) t.Add(entry, 0);
  }
  return t;
}

const CommandTable::Info* CommandTable::Find(const std::vector<std::string>& args) const {
  if (args.empty()) return nullptr;
  const std::string name = Lower(args[0]);
  auto it = infos_.find(name);
  if (it == infos_.end()) return nullptr;
  if (it->second.container && args.size() > 1) {
    // A subcommand not in the map falls back to its container's entry.
    auto sub = infos_.find(name + "|" + Lower(args[1]));
    if (sub != infos_.end()) return &sub->second;
  }
  return &it->second;
}

}  // namespace redis
