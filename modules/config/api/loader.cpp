/*
 * Runs one thread that opens the listener, syncs when due, then sleeps until a notification, the
 * next recheck or a wake. Sync compares release numbers and calls Load only when they differ; Load
 * reads, builds and publishes. Errors travel back to Run as values, and Run answers with Failed
 * and a growing pause, or with Recovered. The fields loaded_, failing_ and lastLogged_ belong to
 * that thread and need no lock, while db_ and stopping_ are shared with Stop.
 */
#include "modules/config/api/loader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "modules/config/api/token_store.h"
#include "modules/config/api/watch_query.h"
#include "modules/config/data/export.h"
#include "modules/config/data/release.h"

namespace configapi {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLogEvery = std::chrono::minutes(1);
constexpr const char* kUnreachable = "database unreachable";
constexpr const char* kNotLoaded = "release could not be loaded";

}  // namespace

struct SnapshotLoader::Metrics {
  explicit Metrics(metrics::Registry& r)
      : errors(r.AddCounter("config_database_errors_total", "Failed database calls, by what they were for.", {"operation"})),
        loads(r.AddCounter("config_snapshot_loads_total", "Snapshots loaded.").WithLabels({})),
        seconds(r.AddHistogram("config_snapshot_load_seconds", "Time to read and build a snapshot.", {},
                               metrics::LatencyBuckets())
                    .WithLabels({})) {}
  // Kept as a family because the label varies by call: connect, listen or snapshot.
  metrics::Family<metrics::Counter>& errors;
  metrics::Counter& loads;
  metrics::Histogram& seconds;
};

// The result points into `all`, which must outlive it and must not be resized.
std::vector<ServedTable> ServedTables(const std::vector<configdata::TableSpec>& all) {
  std::vector<ServedTable> out;
  for (const configdata::TableSpec& t : all) {
    if (t.table == "config_gift_cdk") continue;
    const bool secret = std::any_of(t.columns.begin(), t.columns.end(), [](const auto& c) { return c.secret; });
    out.push_back({&t, secret});
  }
  return out;
}

SnapshotLoader::SnapshotLoader(LoaderDatabase database, std::vector<ServedTable> tables, SnapshotHolder& holder,
                               WatchRegistry& watches, metrics::Registry& metrics, LoaderOptions options,
                               std::function<void()> onTokenChange, std::function<void(bool, const std::string&)> log)
    : database_(std::move(database)),
      tables_(std::move(tables)),
      holder_(holder),
      watches_(watches),
      metrics_(std::make_unique<Metrics>(metrics)),
      options_(options),
      onTokenChange_(std::move(onTokenChange)),
      log_(std::move(log)) {}

SnapshotLoader::~SnapshotLoader() { Stop(); }

void SnapshotLoader::Start() {
  // Created before the thread, which polls it from the start. It must be non-blocking, or the
  // draining loop in Run would hang once the count is zero.
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

void SnapshotLoader::Wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

// The order matters: the flag is set before the wake, so the woken thread sees it, and the
// descriptor is closed only after the join, when nobody polls it. A second call, such as the
// destructor's, finds nothing to join or close.
void SnapshotLoader::Stop() {
  stopping_.store(true);
  Wake();
  {
    std::lock_guard lock(mu_);
    if (db_) db_->Cancel();
  }
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

bool SnapshotLoader::Pause(std::chrono::milliseconds d) {
  if (stopping_.load()) return false;
  pollfd fd = {wakeFd_, POLLIN, 0};
  (void)::poll(&fd, 1, static_cast<int>(d.count()));
  // The flag decides, not the result of poll, so a timeout and an interrupted poll both count as
  // going on.
  return !stopping_.load();
}

void SnapshotLoader::Failed(const std::string& reason, const base::Error& err) {
  holder_.SetStale(reason, err.Message());
  const bool first = !failing_;
  failing_ = true;
  // The holder is marked on each failure, but the log is limited. With the default waits, and
  // attempts that take no time, failures fall at 0, 1, 3, 7, 15, 31 and 61 s, and only those at 0
  // and 61 are logged.
  if (!first && lastLogged_ && Clock::now() - *lastLogged_ < kLogEvery) return;
  lastLogged_ = Clock::now();
  std::string line = reason + ": " + err.Message();
  line += loaded_ ? "; release " + std::to_string(*loaded_) + " goes on being served, marked stale"
                  : "; no configuration is loaded yet";
  log_(true, line);
}

void SnapshotLoader::Recovered() {
  holder_.ClearStale();
  if (!failing_) return;
  failing_ = false;
  lastLogged_.reset();
  log_(false, "the database is reachable again; serving release " + std::to_string(loaded_.value_or(0)));
}

base::Error SnapshotLoader::Load() {
  const Clock::time_point start = Clock::now();
  std::vector<const configdata::TableSpec*> specs;
  for (const ServedTable& t : tables_) specs.push_back(t.spec);
  // Hands the stop flag to the read, so that Stop can end a long load between its steps.
  configdata::Stop stop(&stopping_, [] { return base::Error::New("the server is stopping"); });
  auto read = configdata::ReadSnapshot(*db_, specs, stop);
  if (!read.ok()) return read.error();
  std::vector<TableBytes> tables;
  size_t bytes = 0;
  for (size_t i = 0; i < read->tables.size(); ++i) {
    // The specs were listed in the order of tables_, and the shared index relies on the result
    // keeping it; otherwise a restricted mark would land on the wrong table.
    configdata::SnapshotTable& t = read->tables[i];
    bytes += t.bytes.size();
    tables.push_back({t.table->table, std::move(t.bytes), t.rows, tables_[i].restricted});
  }
  auto built = Snapshot::Build(read->release, std::move(tables));
  if (!built.ok()) return built.error();
  holder_.Publish(*built);
  watches_.Publish(**built);
  // Set only after publishing, so a failed load leaves the old number and the next Sync tries
  // again. It is the number read with the tables, which may be newer than the one Sync saw.
  loaded_ = read->release;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  metrics_->loads.Inc();
  metrics_->seconds.Observe(seconds);
  log_(false, "release " + std::to_string(read->release) + " loaded: " + std::to_string(read->tables.size()) +
                  " tables, " + std::to_string(bytes) + " bytes, in " + std::to_string(static_cast<int>(seconds * 1000)) +
                  " ms");
  return {};
}

base::Error SnapshotLoader::Sync(bool* lost) {
  if (!db_) {
    auto opened = database_.connect();
    if (!opened.ok()) {
      *lost = true;
      metrics_->errors.WithLabels({"connect"}).Inc();
      return opened.error();
    }
    // Only this thread assigns db_, so its own reads need no lock; the lock is for Stop, which
    // reads it from another thread.
    std::lock_guard lock(mu_);
    db_ = *opened;
  }
  int64_t release = 0;
  base::Error err = db_->Transact([&](orm::Tx& tx) -> base::Error {
    auto r = configdata::CurrentRelease(tx);
    if (!r.ok()) return r.error();
    release = *r;
    return {};
  });
  // Tests for a difference, not for a larger number, so a release number that went down also
  // causes a load.
  if (!err && loaded_ && release == *loaded_) return {};
  if (!err) err = Load();
  if (err) {
    *lost = err.Is(orm::ErrConnectionLost());
    metrics_->errors.WithLabels({"snapshot"}).Inc();
  }
  return err;
}

void SnapshotLoader::Run() {
  std::chrono::milliseconds backoff = options_.firstBackoff;
  auto backOff = [&] {
    const bool go = Pause(backoff);
    // The doubled wait is capped: after 16 s comes 30 s, not 32.
    backoff = std::min(backoff * 2, options_.maxBackoff);
    return go;
  };
  Clock::time_point nextCheck = Clock::now();
  bool check = true;
  while (!stopping_.load()) {
    if (!listener_) {
      auto opened = orm::Listener::Open(database_.conninfo, database_.secrets,
                                        {configdata::kReleaseChannel, kTokenChannel});
      if (!opened.ok()) {
        metrics_->errors.WithLabels({"listen"}).Inc();
        Failed(kUnreachable, opened.error());
        if (!backOff()) return;
        continue;
      }
      listener_ = std::move(*opened);
      // Notifications sent while no connection listened are lost: read again.
      check = true;
      if (onTokenChange_) onTokenChange_();
    }
    if (check || Clock::now() >= nextCheck) {
      bool lost = false;
      if (base::Error err = Sync(&lost)) {
        // An error while stopping is most likely the cancelled call, so it is neither logged nor
        // marked as stale.
        if (stopping_.load()) return;
        Failed(lost ? kUnreachable : kNotLoaded, err);
        check = true;
        if (!backOff()) return;
        continue;
      }
      Recovered();
      // Reset only after a successful sync, not when the listener opens, so a database that
      // accepts connections but fails reads still meets growing waits.
      backoff = options_.firstBackoff;
      check = false;
      nextCheck = Clock::now() + options_.recheck;
    }
    const auto wait = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - Clock::now()));
    auto notes = listener_->Wait(wait, wakeFd_);
    uint64_t drained;
    // Empties the wake count, or later waits would return at once. No stop is lost by this, since
    // the loop tests the flag.
    while (::read(wakeFd_, &drained, sizeof drained) > 0) {
    }
    if (!notes.ok()) {
      metrics_->errors.WithLabels({"listen"}).Inc();
      Failed(kUnreachable, notes.error());
      // The next pass opens a new listener without a pause; only if that fails does the backoff
      // begin.
      listener_.reset();
      continue;
    }
    for (const orm::Notification& n : *notes) {
      if (n.channel == configdata::kReleaseChannel) {
        auto release = ParseCount(n.payload);
        // When release 41 is served, a note of 40 or 41 is ignored and 42 asks for a check, as
        // does a payload that is not a number. Several notes in one batch lead to a single sync on
        // the next pass.
        if (!release || !loaded_ || *release > *loaded_) check = true;
      } else if (n.channel == kTokenChannel && onTokenChange_) {
        onTokenChange_();
      }
    }
  }
}

}  // namespace configapi
