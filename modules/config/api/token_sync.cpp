/*
 * Runs a thread that loads the active tokens into Access, then sleeps until the refresh interval
 * passes, Poke is called or Stop ends it. The mutex guards the two flags and the database handle
 * and is let go during database calls, so Poke and Stop need not wait for them.
 */
#include "modules/config/api/token_sync.h"

#include "modules/config/api/token_store.h"

namespace configapi {
namespace {

constexpr auto kTouchEvery = std::chrono::minutes(1);
constexpr auto kLogEvery = std::chrono::minutes(1);

}  // namespace

TokenSync::TokenSync(Access& access, std::function<base::Result<std::shared_ptr<orm::DB>>()> connect,
                     std::chrono::milliseconds refresh, metrics::Registry& metrics,
                     std::function<void(const std::string&)> log)
    : access_(access),
      connect_(std::move(connect)),
      refresh_(refresh),
      log_(std::move(log)),
      errors_(metrics.AddCounter("config_database_errors_total", "Failed database calls, by what they were for.", {"operation"})
                  .WithLabels({"tokens"})) {}

TokenSync::~TokenSync() { Stop(); }

void TokenSync::Start() { thread_ = std::thread([this] { Run(); }); }

void TokenSync::Poke() {
  // The flag outlasts the notification: a poke during a read is seen at the next wait, and several
  // pokes merge into one read.
  std::lock_guard lock(mu_);
  poked_ = true;
  cv_.notify_all();
}

void TokenSync::Stop() {
  {
    std::lock_guard lock(mu_);
    // Lets the destructor follow an explicit Stop without doing the work twice.
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    if (db_) db_->Cancel();
    cv_.notify_all();
  }
  // Joined with the mutex released, because Run takes it on its way out.
  if (thread_.joinable()) thread_.join();
}

base::Error TokenSync::Refresh() {
  std::shared_ptr<orm::DB> db;
  {
    std::lock_guard lock(mu_);
    db = db_;
  }
  if (!db) {
    auto opened = connect_();
    // db_ stays empty after a failed open, so the next pass tries again.
    if (!opened.ok()) return opened.error();
    std::lock_guard lock(mu_);
    db = db_ = *opened;
  }
  auto rows = ActiveTokens(*db);
  // Returning before Replace is what leaves the previous tokens in force.
  if (!rows.ok()) return rows.error();
  access_.Replace(*rows);
  return {};
}

void TokenSync::Run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextTouch = Clock::now() + kTouchEvery;
  std::optional<Clock::time_point> lastLogged;
  bool failing = false;
  for (;;) {
    base::Error err = Refresh();
    if (!err && Clock::now() >= nextTouch) {
      // Moved on before the write, so a failed write also waits a full minute.
      nextTouch = Clock::now() + kTouchEvery;
      std::shared_ptr<orm::DB> db;
      {
        std::lock_guard lock(mu_);
        db = db_;
      }
      // db is set here, since a successful Refresh has opened it.
      err = TouchTokens(*db, access_.TakeUsed());
    }
    if (err) {
      errors_.Inc();
      if (!lastLogged || Clock::now() - *lastLogged >= kLogEvery) {
        lastLogged = Clock::now();
        log_("reading the tokens failed (the last ones read stay in force): " + err.Message());
      }
      failing = true;
    } else if (failing) {
      failing = false;
      // Forgetting the last log time lets a new outage be logged at once.
      lastLogged.reset();
      log_("the tokens are read again (" + std::to_string(access_.Size()) + " active)");
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, refresh_, [this] { return poked_ || stopping_; });
    if (stopping_) return;
    poked_ = false;
  }
}

}  // namespace configapi
