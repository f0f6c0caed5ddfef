// The HTTP layer serving what the configuration server will: one table's ready bytes (plain
// and gzip, with an ETag) and watchers held by long-poll and server-sent events. Driven by
// wrk_vs_nginx.sh and http_bench; not a user-facing program.
//
//   http_bench_server [--port=N] [--threads=N] [--rows=N] [--shared-context] [--write-body=PATH]
//
// Prints "port N" once listening; runs until standard input closes. Routes:
//   GET  /v1/config/items   the table (If-None-Match → 304, Accept-Encoding: gzip)
//   GET  /watch             held until a release (long-poll; 204 after 10 minutes)
//   GET  /events            an event stream, an event per release
//   POST /release           sends a release to every watcher; answers how many
//   GET  /stats             {"watchers": N}
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/http/header_values.h"
#include "platform/http/representation.h"
#include "platform/http/server.h"
#include "platform/http/sse.h"

namespace {

// About 200 bytes a row, like a configuration table's export.
std::string TableJson(int rows) {
  std::string out = "{\"release\":1,\"table\":\"items\",\"rows\":[";
  for (int i = 1; i <= rows; ++i) {
    if (i > 1) out += ',';
    out += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) +
           "\",\"kind\":3,\"price\":" + std::to_string(i * 17 % 1000) +
           ",\"remark\":\"a configuration row of a typical width, here for its size\",\"tags\":[1,2,3],"
           "\"valid_from\":\"2026-01-01T00:00:00+08:00\",\"stack\":99}";
  }
  return out + "]}";
}

// Watchers held until the next release.
class Watchers {
 public:
  void AddPoll(http::Responder r) { Add(polls_, std::move(r)); }
  void AddStream(http::Stream s) { Add(streams_, std::move(s)); }
  size_t Release(int n) {
    const std::string body = "{\"release\":" + std::to_string(n) + "}";
    const std::string event = http::SseEvent("release", body, std::to_string(n));
    const http::Response answer = http::Response::Json(200, body);  // one body for every poll
    std::map<uint64_t, http::Responder> polls;
    std::lock_guard lock(mu_);
    polls.swap(polls_);
    for (auto& [id, r] : polls) r.Send(answer);
    for (auto& [id, s] : streams_) s.Write(event);
    return polls.size() + streams_.size();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return polls_.size() + streams_.size();
  }

 private:
  // OnClose is registered outside the lock: on an exchange already ended it runs at once.
  template <class H>
  void Add(std::map<uint64_t, H>& into, H h) {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_++;
      into.emplace(id, h);
    }
    h.OnClose([this, &into, id](http::CloseReason) {
      std::lock_guard l(mu_);
      into.erase(id);
    });
  }

  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, http::Responder> polls_;
  std::map<uint64_t, http::Stream> streams_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0, threads = 2, rows = 200;
  bool shared = false;
  std::string writeBody;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--port=", 0) == 0) {
      port = std::atoi(a.c_str() + 7);
    } else if (a.rfind("--threads=", 0) == 0) {
      threads = std::atoi(a.c_str() + 10);
    } else if (a.rfind("--rows=", 0) == 0) {
      rows = std::atoi(a.c_str() + 7);
    } else if (a == "--shared-context") {
      shared = true;
    } else if (a.rfind("--write-body=", 0) == 0) {
      writeBody = a.substr(13);
    } else {
      std::fprintf(stderr, "http_bench_server: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const std::string json = TableJson(rows);
  if (!writeBody.empty()) {
    FILE* f = std::fopen(writeBody.c_str(), "wb");
    if (!f || std::fwrite(json.data(), 1, json.size(), f) != json.size() || std::fclose(f) != 0) return 1;
    return 0;
  }
  const http::Representation table =
      http::MakeRepresentation(json, "application/json", http::StrongETag("r1"), "no-cache");
  Watchers watchers;
  int release = 1;
  std::mutex releaseMu;

  auto router = std::make_shared<http::Router>();
  (void)router->Add("GET", "/v1/config/items", http::Handler::Inline([&](const http::Request& r) {
                      return http::Represent(r, table);
                    }));
  (void)router->Add("GET", "/watch", http::Handler::Deferred([&](const http::Request&, http::Responder r) {
                      r.ExpireAfter(std::chrono::minutes(10), http::Response(http::status::kNoContent));
                      watchers.AddPoll(std::move(r));
                    }));
  (void)router->Add("GET", "/events", http::Handler::Deferred([&](const http::Request&, http::Responder r) {
                      http::Stream s = r.StartStream(http::SseHead());
                      s.Write(http::SseComment("watching"));
                      watchers.AddStream(std::move(s));
                    }));
  (void)router->Add("POST", "/release", http::Handler::Inline([&](const http::Request&) {
                      std::lock_guard lock(releaseMu);
                      const size_t n = watchers.Release(++release);
                      return http::Response::Json(200, "{\"sent\":" + std::to_string(n) + "}");
                    }));
  (void)router->Add("GET", "/stats", http::Handler::Inline([&](const http::Request&) {
                      return http::Response::Json(200, "{\"watchers\":" + std::to_string(watchers.Count()) + "}");
                    }));

  http::ServerOptions options;
  options.address = "127.0.0.1:" + std::to_string(port);
  options.ioThreads = static_cast<size_t>(threads);
  options.sharedContext = shared;
  options.limits.maxConnections = 30000;
  options.limits.idleTimeout = std::chrono::minutes(10);
  auto server = http::Server::Start(options, router);
  if (!server.ok()) {
    std::fprintf(stderr, "http_bench_server: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("port %u\n", (*server)->Port());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  (*server)->Stop(std::chrono::seconds(2));
  return 0;
}
