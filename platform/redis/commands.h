// What routing needs to know of each command: where its first key is and whether it only
// reads, as the server's own COMMAND reply describes them (subcommands included).
//
// Thread-safety: immutable once built; safe to read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/redis/reply.h"

namespace redis {

class CommandTable {
 public:
  struct Info {
    int firstKey = 0;          // argument index of the first key; 0: none at a fixed place
    bool readOnly = false;     // never writes: a replica may serve it
    bool movableKeys = false;  // keys are found by parsing the arguments (COMMAND GETKEYS)
    bool container = false;    // has subcommands ("object|encoding")
  };

  // From the reply of COMMAND; entries without the expected shape are skipped.
  static CommandTable FromReply(const Reply& reply);

  // The command of `args` ("object|encoding" for a subcommand), nullptr when unknown. Names
  // are compared ignoring case.
  const Info* Find(const std::vector<std::string>& args) const;
  size_t size() const { return infos_.size(); }

 private:
  void Add(const Reply& entry, int depth);
  std::unordered_map<std::string, Info> infos_;
};

}  // namespace redis
