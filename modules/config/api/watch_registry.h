// The watchers of the configuration: long-polls held until the next release, and event streams
// told of every release, all without a thread of their own.
//
// A watcher says which release it has (after=N, or Last-Event-ID). It is only ever told of
// releases the server has loaded and is serving (Publish comes after the snapshot is in
// place), so a watcher that then reads the configuration gets that release or a later one.
// What it is told: {"release": M, "tables": [...]}, the tables whose entity tags differ between
// the release it had and M. For a release this server never held (loaded by another server, or
// skipped here because several came at once), the nearest older one it held stands in, which
// can only name more tables, never fewer; for one older than the history kept (the last 256
// releases), every table is named.
//
//   Poll:   answered at once when the release served is past `after`; else held up to `hold`,
//           then 204 (the client asks again).
//   Stream: starts with one event bringing the client up to date (none when it is), then one
//           event per release: "id: M", "event: release", the JSON above as data; comments
//           keep the connection busy every `heartbeat`.
// Beyond `maxWatchers` held at once, a new watcher is refused (503). When a watcher's
// connection ends (client gone, server stopping), it leaves the registry.
//
// Thread-safety: every member may be called from any thread; Publish calls must come in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/config/api/snapshot.h"
#include "platform/http/responder.h"

namespace configapi {

struct WatchOptions {
  std::chrono::milliseconds hold{30000};
  std::chrono::milliseconds heartbeat{15000};
  size_t maxWatchers = 20000;
};

class WatchRegistry {
 public:
  explicit WatchRegistry(WatchOptions options);
  ~WatchRegistry();
  WatchRegistry(const WatchRegistry&) = delete;
  WatchRegistry& operator=(const WatchRegistry&) = delete;

  // The snapshot now served (after the holder has it): held polls are answered, streams told.
  void Publish(const Snapshot& snapshot);

  // Holds or answers a long-poll; 503 when no snapshot was published yet or too many wait.
  void Poll(int64_t after, const http::Responder& r);
  // Starts an event stream (see above); nothing: the client has no release yet.
  void Stream(std::optional<int64_t> after, const http::Responder& r);

  size_t Polls() const;
  size_t Streams() const;

 private:
  struct Version {
    int64_t release = 0;
    std::vector<std::pair<std::string, std::string>> tags;  // table → ETag, by table
  };
  template <class H>
  struct Watcher {
    H handle;
    int64_t after = 0;
  };

  // The tables changed between the release `after` and the newest; under mu_.
  std::vector<std::string> ChangedSince(int64_t after) const;
  // The answer of a watcher at `after`, computed once per distinct `after` in `memo`.
  const std::string& Answer(int64_t after, std::map<int64_t, std::string>& memo) const;
  bool Full() const;
  // Removes watcher `id` from `from` when its exchange ends.
  template <class H>
  void Track(std::map<uint64_t, Watcher<H>>& from, const H& handle, uint64_t id);

  const WatchOptions options_;
  mutable std::mutex mu_;
  std::deque<Version> history_;  // oldest first; back() is the release served
  uint64_t nextId_ = 0;
  std::map<uint64_t, Watcher<http::Responder>> polls_;
  std::map<uint64_t, Watcher<http::Stream>> streams_;
};

}  // namespace configapi
