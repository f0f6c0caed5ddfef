// A TCP proxy in front of PostgreSQL that interferes with one COMMIT, for the tests of a batch
// whose commit is cut off, or that freezes at once, for the tests of a frozen network.
//
// Everything passes through unchanged until a client sends, on a connection that has sent COPY
// data since its last COMMIT, the `nth` such COMMIT (the simple query "COMMIT"). Then,
// depending on the mode:
//   kPassThenCut  the COMMIT goes to the server, then both sides are closed before its answer
//                 comes back: the transaction is committed, and the client cannot tell.
//   kDropAndCut   both sides are closed instead: the server rolls the transaction back.
//   kHold         nothing more passes either way (a frozen network) until the proxy goes.
// Hit() tells when that has happened (`nth` 0: never). Freeze() stops everything from passing,
// either way, on every connection, a new one included (it is taken but gets nowhere): a network
// that went silent while both ends' kernels still answer. The proxy runs on threads of its own;
// it goes with the object.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace testsupport {

class CommitProxy {
 public:
  enum class Mode { kPassThenCut, kDropAndCut, kHold };

  // Listens on a free loopback port and forwards to `host`:`port`.
  CommitProxy(const std::string& host, int port, int nth, Mode mode);
  ~CommitProxy();
  CommitProxy(const CommitProxy&) = delete;
  CommitProxy& operator=(const CommitProxy&) = delete;

  int port() const;
  bool Hit() const;
  void Freeze();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace testsupport
