// The single-server router and what every router shares.
#include "platform/redis/router.h"

#include "platform/base/format.h"

namespace redis {

CommandTable FetchCommands(Node& node) {
  bool unsent = false;
  auto r = node.Exec1({"COMMAND"}, &unsent);
  if (!r.ok() || r->IsError()) return CommandTable();
  return CommandTable::FromReply(*r);
}

// A command the table does not hold counts as a write, so it is not sent to a replica.
bool ReadOnly(const CommandTable& table, const Args& args) {
  const CommandTable::Info* info = table.Find(args);
  return info != nullptr && info->readOnly;
}

namespace {

// Passes each call straight to one node, fixed at construction. The unsent flag is ignored
// throughout, since there is no other server to turn to.
class SingleRouter : public Router {
 public:
  // nodes_ must stay declared before node_, which is taken from it during initialisation. The
  // address list must not be empty; entries after the first are not used.
  explicit SingleRouter(const Setup& s) : nodes_(s.data, s.limits), node_(nodes_.Get(s.addresses.front())) {}

  base::Error Start() override {
    auto pong = Do({"PING"}, nullptr);
    if (!pong.ok()) return pong.error();
    // An error reply still counts as ok() above, so a server that answers PING with an error is
    // caught only here.
    if (pong->IsError()) return base::Errorf("redis %s: ping: %s", node_->address(), pong->str);
    return {};
  }

  base::Result<Reply> Do(const Args& args, std::string* server) override {
    // Set before the call, so the caller has the address even when Exec1 fails.
    if (server) *server = node_->address();
    bool unsent = false;
    return node_->Exec1(args, &unsent);
  }

  base::Result<std::vector<Reply>> DoAll(const std::vector<Args>& cmds, std::vector<std::string>* servers) override {
    if (servers) servers->assign(cmds.size(), node_->address());
    bool unsent = false;
    return node_->Exec(BatchOf(cmds), &unsent);
  }

  base::Result<std::vector<std::string>> Primaries() override { return std::vector<std::string>{node_->address()}; }

  base::Result<Reply> DoOn(const std::string& address, const Args& args) override {
    if (address != node_->address()) return base::Errorf("redis: unknown server %s", address);
    return Do(args, nullptr);
  }

  std::vector<std::shared_ptr<Node>> Nodes() override { return {node_}; }

 private:
  NodeSet nodes_;
  std::shared_ptr<Node> node_;
};

}  // namespace

std::unique_ptr<Router> NewSingleRouter(const Setup& setup) { return std::make_unique<SingleRouter>(setup); }

}  // namespace redis
