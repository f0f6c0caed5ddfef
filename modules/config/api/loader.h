// Keeps the snapshot served in step with the database's releases.
//
// A thread of its own holds a listening connection (orm::Listener) on the engine's release
// channel and on the token channel, and a second connection that reads. It loads a snapshot
// (every table and the release number, in one read-only transaction: configdata::ReadSnapshot)
// at start, whenever a notification names a release past the one served, and when the release
// number read every `recheck` differs from it (a missed notification); it then hands the
// snapshot to the holder and, only after that, to the watchers, so that nobody is told of a
// release that is not served yet.
//
// When the database cannot be reached, or a release cannot be loaded, the last snapshot stays
// in service marked stale (holder.h), the failure is logged (once a minute while it lasts) and
// the loader tries again after 1 s, doubling the wait up to 30 s. After a new listening
// connection it reads the release number again, since notifications sent meanwhile are lost.
//
// Thread-safety: Start and Stop from one thread; the rest runs on the loader's own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/config/api/holder.h"
#include "modules/config/api/watch_registry.h"
#include "modules/config/data/tables.h"
#include "platform/base/result.h"
#include "platform/metrics/registry.h"
#include "platform/orm/db.h"
#include "platform/orm/listener.h"

namespace configapi {

struct LoaderOptions {
  std::chrono::milliseconds recheck{10000};
  std::chrono::milliseconds firstBackoff{1000};
  std::chrono::milliseconds maxBackoff{30000};
};

// How the loader reaches the database.
struct LoaderDatabase {
  std::function<base::Result<std::shared_ptr<orm::DB>>()> connect;  // the reading connection
  std::string conninfo;                                            // for the listening one
  std::vector<std::string> secrets;                                // scrubbed from errors
};

// The tables a server serves: every table of the configuration but the redemption codes
// (config_gift_cdk: worth money, and large; codes are redeemed through the server, never read
// whole). Tables with a secret column (a password) are marked restricted.
struct ServedTable {
  const configdata::TableSpec* spec = nullptr;
  bool restricted = false;
};
std::vector<ServedTable> ServedTables(const std::vector<configdata::TableSpec>& all);

class SnapshotLoader {
 public:
  SnapshotLoader(LoaderDatabase database, std::vector<ServedTable> tables, SnapshotHolder& holder,
                 WatchRegistry& watches, metrics::Registry& metrics, LoaderOptions options,
                 std::function<void()> onTokenChange, std::function<void(bool warning, const std::string&)> log);
  ~SnapshotLoader();  // Stop()
  SnapshotLoader(const SnapshotLoader&) = delete;
  SnapshotLoader& operator=(const SnapshotLoader&) = delete;

  void Start();
  // Asks the thread to end (a load under way is cancelled) and joins it.
  void Stop();

 private:
  struct Metrics;
  void Run();
  // Opens what is missing; reads the release number and loads a snapshot when it differs.
  base::Error Sync(bool* lost);
  base::Error Load();
  void Failed(const std::string& reason, const base::Error& err);
  void Recovered();
  // Sleeps up to `d` unless stopped; false when stopping.
  bool Pause(std::chrono::milliseconds d);
  void Wake();

  LoaderDatabase database_;
  std::vector<ServedTable> tables_;
  SnapshotHolder& holder_;
  WatchRegistry& watches_;
  std::unique_ptr<Metrics> metrics_;
  const LoaderOptions options_;
  std::function<void()> onTokenChange_;
  std::function<void(bool, const std::string&)> log_;

  std::unique_ptr<orm::Listener> listener_;
  std::shared_ptr<orm::DB> db_;  // guarded by mu_ (Stop cancels through it)
  std::mutex mu_;
  std::atomic<bool> stopping_{false};
  int wakeFd_ = -1;
  std::optional<int64_t> loaded_;
  bool failing_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastLogged_;
  std::thread thread_;
};

}  // namespace configapi
