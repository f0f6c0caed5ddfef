// Keeps a server's tokens (access.h) in step with the database: reads the active tokens every
// `refresh` and at once when told a token changed (Poke, on the token channel's notification),
// and writes back when tokens were last used, once a minute. While the database cannot be
// reached the last tokens read stay in force, and the failure is logged once a minute.
//
// Thread-safety: Poke and Stop may be called from any thread. One thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "modules/config/api/access.h"
#include "platform/metrics/registry.h"
#include "platform/orm/db.h"

namespace configapi {

class TokenSync {
 public:
  // `connect` opens the database handle (again after a failure to open). `log` gets one line
  // per failure (at most once a minute) and per recovery.
  TokenSync(Access& access, std::function<base::Result<std::shared_ptr<orm::DB>>()> connect,
            std::chrono::milliseconds refresh, metrics::Registry& metrics, std::function<void(const std::string&)> log);
  ~TokenSync();  // Stop()
  TokenSync(const TokenSync&) = delete;
  TokenSync& operator=(const TokenSync&) = delete;

  void Start();
  // Read the tokens now.
  void Poke();
  // Asks the thread to end, cancels a statement under way, and joins it.
  void Stop();

 private:
  void Run();
  base::Error Refresh();

  Access& access_;
  std::function<base::Result<std::shared_ptr<orm::DB>>()> connect_;
  const std::chrono::milliseconds refresh_;
  std::function<void(const std::string&)> log_;
  metrics::Counter& errors_;
  std::shared_ptr<orm::DB> db_;  // the thread's; Stop cancels through it under mu_

  std::mutex mu_;
  std::condition_variable cv_;
  bool poked_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace configapi
