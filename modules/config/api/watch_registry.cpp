/*
 * Keeps a bounded history of table tags per release and uses it to tell HTTP clients which tables
 * changed since the release they name. Poll and Stream answer from that history or register a
 * watcher. Publish adds a version, then answers and drops the polls that are behind it and writes
 * an event to the streams that are. One mutex guards the history, the id counter and both watcher
 * maps. Close callbacks take that mutex too, so they are attached only after it is released.
 */
#include "modules/config/api/watch_registry.h"

#include <algorithm>

#include "platform/http/response.h"
#include "platform/http/sse.h"

namespace configapi {
namespace {

constexpr size_t kHistory = 256;
// How long an EventSource waits before it reconnects.
constexpr const char* kRetry = "retry: 2000\n\n";

// no-store because the same request gets a different answer after the next release.
http::Response PollAnswer(int64_t release, const std::string& body) {
  http::Response r = http::Response::Json(http::status::kOK, body);
  r.Header("Cache-Control", "no-store").Header("X-Config-Release", std::to_string(release));
  return r;
}

http::Response Unavailable(std::string_view why) {
  http::Response r = http::ErrorResponse(http::status::kServiceUnavailable, why);
  r.Header("Retry-After", "1");
  return r;
}

}  // namespace

WatchRegistry::WatchRegistry(WatchOptions options) : options_(options) {}

WatchRegistry::~WatchRegistry() = default;

// Needs a non-empty history in ascending release order: the last version not above `after` becomes
// the base. With 5, 7 and 9 held, after=8 compares 7 with 9, while after=4 finds no base and names
// every table.
std::vector<std::string> WatchRegistry::ChangedSince(int64_t after) const {
  const Version& now = history_.back();
  const Version* base = nullptr;
  for (const Version& v : history_) {
    if (v.release <= after) base = &v;
  }
  std::vector<std::string> changed;
  if (base == nullptr) {
    for (const auto& [table, tag] : now.tags) changed.push_back(table);
    return changed;
  }
  // Both lists are sorted by table: a merge.
  auto a = base->tags.begin(), b = now.tags.begin();
  // From a:1, b:1 to b:2, c:1 this yields a (gone), b (tag differs) and c (new).
  while (a != base->tags.end() || b != now.tags.end()) {
    if (b == now.tags.end() || (a != base->tags.end() && a->first < b->first)) {
      changed.push_back((a++)->first);  // gone
    } else if (a == base->tags.end() || b->first < a->first) {
      changed.push_back((b++)->first);  // new
    } else {
      if (a->second != b->second) changed.push_back(b->first);
      ++a, ++b;
    }
  }
  return changed;
}

// The text names the newest release, so a memo must not outlive the lock under which it was
// filled. The returned reference points into `memo`.
const std::string& WatchRegistry::Answer(int64_t after, std::map<int64_t, std::string>& memo) const {
  auto [it, fresh] = memo.try_emplace(after);
  if (fresh) it->second = ReleaseJson(history_.back().release, ChangedSince(after));
  return it->second;
}

// Polls and streams share one limit. The caller holds mu_.
bool WatchRegistry::Full() const { return polls_.size() + streams_.size() >= options_.maxWatchers; }

void WatchRegistry::Publish(const Snapshot& snapshot) {
  Version v;
  v.release = snapshot.Release();
  for (const TableView& t : snapshot.Tables()) v.tags.emplace_back(t.name, t.body.etag);
  std::lock_guard lock(mu_);
  history_.push_back(std::move(v));
  if (history_.size() > kHistory) history_.pop_front();
  const int64_t release = history_.back().release;
  std::map<int64_t, std::string> memo;
  std::map<int64_t, http::Response> answers;
  // Send and Write only post to the connections' threads: no on-close callback runs inside
  // them, so the lock may be held.
  for (auto it = polls_.begin(); it != polls_.end();) {
    // A watcher may name a release ahead of this one: a poll with after=9 stays held through 8 and
    // 9 and is answered by 10.
    if (it->second.after >= release) {
      ++it;
      continue;
    }
    // Polls waiting from the same release share one response, so the comparison runs once per
    // distinct `after`, not once per client.
    auto [a, fresh] = answers.try_emplace(it->second.after);
    if (fresh) a->second = PollAnswer(release, Answer(it->second.after, memo));
    it->second.handle.Send(a->second);
    // The poll's close callback may still run later; it then finds no such id and erases nothing.
    it = polls_.erase(it);
  }
  std::map<int64_t, std::string> events;
  for (auto& [id, w] : streams_) {
    if (w.after >= release) continue;
    auto [e, fresh] = events.try_emplace(w.after);
    if (fresh) e->second = http::SseEvent("release", Answer(w.after, memo), std::to_string(release));
    w.handle.Write(e->second);
    // The next event is compared from here, so a stream at 7 told of 8 later gets only what
    // changed after 8.
    w.after = release;
  }
}

template <class H>
void WatchRegistry::Track(std::map<uint64_t, Watcher<H>>& from, const H& handle, uint64_t id) {
  // Outside the lock: on an exchange that has already ended, the callback runs at once.
  handle.OnClose([this, &from, id](http::CloseReason) {
    std::lock_guard lock(mu_);
    from.erase(id);
  });
}

void WatchRegistry::Poll(int64_t after, const http::Responder& r) {
  std::optional<http::Response> now;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (history_.empty()) {
      now = Unavailable("no configuration loaded yet");
    } else if (history_.back().release > after) {
      std::map<int64_t, std::string> memo;
      now = PollAnswer(history_.back().release, Answer(after, memo));
    } else if (Full()) {
      now = Unavailable("too many watchers");
    } else {
      // Armed before a Publish can answer it; an answer sent first wins over the fallback.
      r.ExpireAfter(options_.hold, http::Response(http::status::kNoContent));
      id = nextId_++;
      polls_.emplace(id, Watcher<http::Responder>{r, after});
    }
  }
  if (now) {
    r.Send(*now);
    return;
  }
  // Publish may have answered the poll since the lock was released; the callback then has nothing
  // left to remove.
  Track(polls_, r, id);
}

void WatchRegistry::Stream(std::optional<int64_t> after, const http::Responder& r) {
  http::Stream s;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (history_.empty() || Full()) {
      r.Send(Unavailable(history_.empty() ? "no configuration loaded yet" : "too many watchers"));
      return;
    }
    http::StreamOptions options;
    options.heartbeat = options_.heartbeat;
    s = r.StartStream(http::SseHead(), options);
    // The first event and the registration under one lock, so no release falls between them.
    const int64_t release = history_.back().release;
    // Without a release the position is below any release from 0 up, so the first event names
    // every table.
    int64_t position = after.value_or(-1);
    std::string first = kRetry;
    // A client at 5 with 8 served gets one event for 8 and is registered at 8. A client already at
    // 8 gets only the retry line.
    if (position < release) {
      std::map<int64_t, std::string> memo;
      first += http::SseEvent("release", Answer(position, memo), std::to_string(release));
      position = release;
    }
    // A stream that refuses its first write is never registered, so it takes no place under the
    // limit.
    if (!s.Write(first)) return;
    id = nextId_++;
    streams_.emplace(id, Watcher<http::Stream>{s, position});
  }
  Track(streams_, s, id);
}

size_t WatchRegistry::Polls() const {
  std::lock_guard lock(mu_);
  return polls_.size();
}

size_t WatchRegistry::Streams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

}  // namespace configapi
