// The HTTP layer's costs: routing and decoding in-process, and what idle watchers cost the
// server: 10,000 held connections (half long-poll, half event streams) against
// http_bench_server in its own process, its resident memory before and after, and how long a
// release takes to reach every one of them.
//
//   http_bench [--watchers=N] [benchmark flags]
// The throughput comparison with nginx is wrk_vs_nginx.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "bench/support/flags.h"
#include "platform/http/router.h"
#include "platform/http/target.h"

namespace {

// Written by main from --watchers before any benchmark runs; it is the number of connections
// tried, not the number reached.
int64_t gWatchers = 10000;

http::Response Ok(const http::Request&) { return http::Response(200); }

void BM_RouteAndDecode(benchmark::State& state) {
  http::Router r;
  // The patterns overlap on purpose: literals, parameters and a catch-all compete for the same
  // paths, so Find has to choose among them.
  for (const char* p : {"/v1/config", "/v1/config/watch", "/v1/config/{table}", "/v1/config/{table}/{id}",
                        "/v1/tables", "/v1/tables/{table}/rows", "/v1/changes", "/v1/releases/{n}",
                        "/v1/cdk/{code}", "/healthz", "/readyz", "/metrics", "/{path*}"}) {
    (void)r.Add("GET", p, http::Handler::Inline(Ok));
  }
  for (auto _ : state) {
    // Four segments, which fit /v1/config/{table}/{id} as well as the catch-all; the query has two
    // pairs, one with an escaped space to decode.
    auto target = http::SplitTarget("/v1/config/items/1234?after=17&x=a%20b");
    auto path = http::DecodePath(target.first);
    auto query = http::ParseQuery(target.second, 64);
    auto m = r.Find("GET", path->segments);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(query);
  }
}
BENCHMARK(BM_RouteAndDecode);

// http_bench_server as a child: its pid, its standard input (closing it stops the server) and
// its port.
struct ServerProcess {
  pid_t pid = -1;
  int in = -1;
  uint16_t port = 0;

  bool Start() {
    // Looked up beside this executable, so the working directory does not matter.
    const std::string exe = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "http_bench_server").string();
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      // The child must not keep the write end of its own standard input, or it would never see end
      // of file when the parent closes in.
      close(toChild[1]);
      close(fromChild[0]);
      execl(exe.c_str(), exe.c_str(), "--threads=2", static_cast<char*>(nullptr));
      // Reached when exec fails; _exit skips the exit handlers and stdio buffers copied from the
      // parent.
      _exit(127);
    }
    close(toChild[0]);
    // With the parent's copy closed, the read below returns 0 if the child dies before printing
    // its port, instead of blocking for good.
    close(fromChild[1]);
    in = toChild[1];
    char line[64] = {};
    const ssize_t n = read(fromChild[0], line, sizeof line - 1);
    close(fromChild[0]);
    unsigned p = 0;
    if (n <= 0 || std::sscanf(line, "port %u", &p) != 1) return false;
    port = static_cast<uint16_t>(p);
    return true;
  }
  // The order matters: the server runs until its standard input closes, so waiting first would
  // hang. This also cleans up after a Start that failed halfway.
  ~ServerProcess() {
    if (in >= 0) close(in);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  double RssMiB() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // The kernel gives the figure in kB, so 20480 becomes 20 MiB.
      if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
  }
};

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection; the answer's text.
std::string Ask(uint16_t port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  (void)!write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  // Reads until the server closes, so the request must carry Connection: close; otherwise this
  // waits on a kept-alive connection.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

size_t WatchersHeld(uint16_t port) {
  const std::string r = Ask(port, "GET /stats HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
  const size_t at = r.find("\"watchers\":");
  // 11 is the length of the searched key, so the number is parsed from just behind it. An empty
  // answer counts as 0 watchers.
  return at == std::string::npos ? 0 : std::strtoul(r.c_str() + at + 11, nullptr, 10);
}

void BM_IdleWatchers(benchmark::State& state) {
  for (auto _ : state) {
    ServerProcess server;
    if (!server.Start()) return state.SkipWithError("http_bench_server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double before = server.RssMiB();
    std::vector<int> fds;
    const int ep = epoll_create1(0);
    for (int64_t i = 0; i < gWatchers; ++i) {
      const int fd = Connect(server.port);
      // Stops at the first refusal, such as a descriptor limit; the steps below therefore compare
      // with fds.size(), not gWatchers.
      if (fd < 0) break;
      // Even i takes the long-poll, odd i the event stream.
      const std::string req = std::string("GET ") + (i % 2 ? "/events" : "/watch") + " HTTP/1.1\r\nHost: b\r\n\r\n";
      (void)!write(fd, req.data(), req.size());
      fds.push_back(fd);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A written request is not yet a held watcher, so the server's own count is polled, for 30
    // seconds at most.
    while (WatchersHeld(server.port) < fds.size() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Drain the streams' first bytes so that only the release is read below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buf[4096];
    for (int fd : fds) {
      // The sockets are blocking, so MSG_DONTWAIT is what ends this loop once a socket is empty.
      // Bytes left unread would make epoll report the stream at once and count it as reached
      // before the release.
      while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    // Taken while the watchers are held and before the release, which answers the long-polls and
    // lets them go.
    const double after = server.RssMiB();
    const size_t held = WatchersHeld(server.port);
    // A release: every watcher must hear of it.
    const auto start = std::chrono::steady_clock::now();
    // Returns after the server has gone through its watchers and answered, so that time is part of
    // release_all_ms.
    Ask(server.port, "POST /release HTTP/1.1\r\nHost: b\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    size_t reached = 0;
    std::vector<epoll_event> events(1024);
    const auto deadline = start + std::chrono::seconds(10);
    while (reached < fds.size() && std::chrono::steady_clock::now() < deadline) {
      // The 100 ms limit lets the loop look at the deadline again when nothing arrives.
      const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        // Removed after its first wake-up, so a watcher counts once even if more data or a close
        // follows.
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ++reached;
      }
    }
    const double releaseMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (int fd : fds) close(fd);
    close(ep);
    state.counters["watchers"] = static_cast<double>(held);
    state.counters["server_rss_before_MiB"] = before;
    state.counters["server_rss_MiB"] = after;
    // Growth spread over the watchers held: from 10 to 110 MiB with 10,000 of them is 100 * 1024 /
    // 10000 = 10.24 KiB each.
    state.counters["KiB_per_watcher"] = held ? (after - before) * 1024 / static_cast<double>(held) : 0;
    state.counters["release_reached"] = static_cast<double>(reached);
    state.counters["release_all_ms"] = releaseMs;
  }
}
// One iteration, since each starts a server and opens every connection anew; the counters carry
// the results, while the reported time includes the set-up and the sleeps.
BENCHMARK(BM_IdleWatchers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Our own flag is taken out of argv first, as the library's check below would reject it as
  // unrecognized.
  if (!benchsupport::TakeIntFlags("http_bench", &argc, argv, {{"--watchers=", &gWatchers, 1}})) return 2;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
