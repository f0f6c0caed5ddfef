// The HTTP server on loopback, driven by raw sockets: routing through the wire, the limits,
// keep-alive and pipelining, deferred answers and streams, graceful stop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http/responder.h"
#include "platform/http/server.h"
#include "platform/http/sse.h"
#include "platform/http/worker_pool.h"
#include "platform/metrics/registry.h"
#include "tests/http/test_client.h"

namespace http {
namespace {

using httptest::Client;
using httptest::GetRequest;
using httptest::Ms;

// What deferred handlers hand over to the test thread.
struct Slots {
  // Taken for each push into the vectors below, because handlers and close callbacks run on server
  // threads while the test thread waits.
  std::mutex mu;
  std::condition_variable cv;
  // A stored Responder keeps its request open after the handler returns; the /dropped route shows
  // what happens without one.
  std::vector<Responder> held;
  std::vector<Stream> streams;
  std::vector<CloseReason> closed;

  // Waits for a total, not for new entries: nothing is removed from the vectors, so a test's
  // second wait asks for 2. The vector must be one of this object's, since the predicate reads its
  // size under mu. Returns false when the time-out passes first.
  template <class T>
  bool WaitFor(const std::vector<T>& v, size_t n, Ms timeout = Ms(5000)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return v.size() >= n; });
  }
  // Takes mu itself, so a thread that already holds mu must not call it: std::mutex is not
  // recursive and the thread would block on itself.
  void Closed(CloseReason r) {
    std::lock_guard lock(mu);
    closed.push_back(r);
    cv.notify_all();
  }
};

class ServerTest : public ::testing::Test {
 protected:
  // Only fills in the options and starts nothing, so a test can still change a limit before it
  // calls Start. The limits are small to let tests reach them within seconds.
  void SetUp() override {
    // Port 0 lets the system choose a free port, which port() reads back from the running server.
    options_.address = "127.0.0.1:0";
    options_.ioThreads = 2;
    options_.limits.maxHeaderBytes = 4096;
    options_.limits.defaultMaxBodyBytes = 1024;
    options_.limits.idleTimeout = Ms(2000);
    // Shorter than the idle time-out, so a half-sent request is cut well before a silent
    // connection.
    options_.limits.requestTimeout = Ms(500);
    options_.limits.writeTimeout = Ms(500);
    options_.limits.maxConnections = 50;
    options_.limits.maxQueryParams = 8;
  }

  // Returns void because the ASSERT macros leave the function with a plain return. Handlers and
  // the access log capture this fixture, so it must outlive the server.
  void Start() {
    auto router = std::make_shared<Router>();
    // Writes what the router made of the request into the body, so a test can check decoding from
    // outside. GET /q?a=1&b=x+y gives "GET /q route=/q ?a=1 ?b=x y".
    auto echo = [](const Request& r) {
      std::string out = std::string(r.Method()) + " " + r.Path() + " route=" + r.Route();
      for (const auto& [n, v] : r.Params()) out += " " + n + "=" + v;
      for (const auto& [n, v] : r.QueryList()) out += " ?" + n + "=" + v;
      return Response::Text(200, out);
    };
    // Add returns a value that tests true on failure, so ASSERT_FALSE means the route was
    // accepted.
    ASSERT_FALSE(router->Add("GET", "/echo/{a}/{b}", Handler::Inline(echo)));
    ASSERT_FALSE(router->Add("GET", "/q", Handler::Inline(echo)));
    ASSERT_FALSE(router->Add("DELETE", "/q", Handler::Inline(echo)));
    // The route's own limit of 64 bytes applies here in place of the server's default of 1024.
    ASSERT_FALSE(router->Add("POST", "/body",
                             Handler::Inline([](const Request& r) { return Response::Text(200, "got " + r.Body()); }),
                             RouteOptions{.maxBodyBytes = 64, .contentTypes = {"application/json"}}));
    ASSERT_FALSE(router->Add("POST", "/anybody", Handler::Inline([](const Request& r) {
                               return Response::Text(200, std::to_string(r.Body().size()));
                             })));
    // 32 << 20 is 33,554,432 bytes, far more than the socket buffers take in, so a client that
    // does not read leaves the write unfinished. The handler's capture keeps the one string alive
    // between requests.
    auto big = std::make_shared<const std::string>(32 << 20, 'x');
    ASSERT_FALSE(router->Add("GET", "/big", Handler::Inline([big](const Request&) {
                               return Response::Shared(200, big, "application/octet-stream");
                             })));
    // The sleep occupies a pool thread, not one of the two I/O threads, so other connections are
    // still served during the 300 ms.
    ASSERT_FALSE(router->Add("GET", "/slow", Handler::OnPool(pool_, [](const Request&) {
                               std::this_thread::sleep_for(Ms(300));
                               return Response::Text(200, "slow done");
                             })));
    // The close callback is registered before the Responder is published. In the other order the
    // test thread could answer first, before there was a callback to record the reason.
    ASSERT_FALSE(router->Add("GET", "/held", Handler::Deferred([this](const Request&, Responder r) {
                               r.OnClose([this](CloseReason why) { slots_.Closed(why); });
                               std::lock_guard lock(slots_.mu);
                               slots_.held.push_back(std::move(r));
                               slots_.cv.notify_all();
                             })));
    // Keeps no copy of the Responder: the expiry set here is enough to hold the request for 100 ms
    // and then answer 204.
    ASSERT_FALSE(router->Add("GET", "/poll", Handler::Deferred([](const Request&, Responder r) {
                               r.ExpireAfter(Ms(100), Response(status::kNoContent));
                             })));
    // The Responder is destroyed when the handler returns without an answer, which the client sees
    // as a 500.
    ASSERT_FALSE(router->Add("GET", "/dropped", Handler::Deferred([](const Request&, Responder) {})));
    // Sends a first event that carries the query value n, or 0 without one, so the client can tell
    // that the stream is open. As in /held, the close callback is in place before the stream is
    // handed over.
    ASSERT_FALSE(router->Add("GET", "/events", Handler::Deferred([this](const Request& req, Responder r) {
                               StreamOptions o;
                               o.heartbeat = Ms(100);
                               // 65,536 bytes hold about eight of the 8000-character events that
                               // the slow reader test writes.
                               o.maxBufferedBytes = 64 * 1024;
                               Stream s = r.StartStream(SseHead(), o);
                               s.OnClose([this](CloseReason why) { slots_.Closed(why); });
                               s.Write(SseEvent("hello", std::string(req.Query("n").value_or("0"))));
                               std::lock_guard lock(slots_.mu);
                               slots_.streams.push_back(std::move(s));
                               slots_.cv.notify_all();
                             })));
    // The return type has to be spelled out: a lambda that only throws would otherwise be deduced
    // to return void.
    ASSERT_FALSE(router->Add("GET", "/throw", Handler::Inline([](const Request&) -> Response {
                               throw std::runtime_error("secret internals");
                             })));
    options_.metrics = &metrics_;
    // Runs on server threads, hence the lock. A line holds method, path, status, byte count and
    // client address, separated by spaces.
    options_.accessLog = [this](const AccessRecord& r) {
      std::lock_guard lock(logMu_);
      log_.push_back(std::string(r.method) + " " + std::string(r.path) + " " + std::to_string(r.status) + " " +
                     std::to_string(r.bytes) + " " + r.client->address);
    };
    auto server = Server::Start(options_, router);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server);
  }

  // Stops the server while the fixture's members still exist. The pointer is null when a test
  // never called Start or when Start failed.
  void TearDown() override {
    if (server_) server_->Stop(Ms(0));
  }

  uint16_t port() const { return server_->Port(); }

  // Polls every 10 ms until the count equals n exactly. A count that passes through n between two
  // polls goes unnoticed, so n should be a value that stays for a while.
  bool WaitConnections(size_t n, Ms timeout = Ms(5000)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (server_->Connections() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(Ms(10));
    }
    return true;
  }

  ServerOptions options_;
  // Two threads and two queue places, the numbers behind the four accepted requests in
  // PoolAnswersAndRefusesWhenFull.
  WorkerPool pool_{2, 2};
  metrics::Registry metrics_;
  Slots slots_;
  std::mutex logMu_;
  std::vector<std::string> log_;
  // Declared last and therefore destroyed first: the handlers and the log callback use the pool,
  // the metrics, the slots and the log above.
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, RoutesOverTheWire) {
  Start();
  struct Case {
    std::string request;
    unsigned status;
    std::string body;  // a part of the body
  } cases[] = {
      {GetRequest("/echo/x/y"), 200, "GET /echo/x/y route=/echo/{a}/{b} a=x b=y"},
      {GetRequest("/echo/a%20b/%C3%A9"), 200, "a=a b b=\xC3\xA9"},
      {GetRequest("/echo/a%2Fb/c"), 400, "encoded slash"},
      {GetRequest("/echo/%2e%2e/c"), 400, "segment in the path"},
      {GetRequest("/echo/../c"), 400, "segment in the path"},
      {GetRequest("/echo/x%ff/c"), 400, "invalid UTF-8"},
      {GetRequest("/echo/x%00/c"), 400, "control character"},
      {GetRequest("/echo/x%zz/c"), 400, "percent-encoding"},
      {GetRequest("/echo/x"), 404, "not found"},
      {GetRequest("/echo//y"), 404, "not found"},
      {GetRequest("/q?a=1&b=x+y&c=%2F"), 200, "?a=1 ?b=x y ?c=/"},
      {GetRequest("/q?a=%ff"), 400, "invalid UTF-8"},
      {GetRequest("/q?1&2&3&4&5&6&7&8&9"), 400, "too many query parameters"},
      {"PUT /q HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405, "allowed: DELETE, GET, HEAD"},
      {"BREW /q HTTP/1.1\r\nHost: t\r\n\r\n", 405, "method not allowed"},
      {GetRequest("/" + std::string(9000, 'a')), 431, ""},
      {GetRequest("/throw"), 500, "internal error"},
  };
  // Each case gets its own connection, so a server that closes after a malformed request cannot
  // disturb the next case.
  for (const auto& c : cases) {
    Client client(port());
    ASSERT_TRUE(client.Send(c.request));
    auto reply = client.Read();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request << reply->body;
    EXPECT_NE(reply->body.find(c.body), std::string::npos) << c.request << " -> " << reply->body;
    // Errors share one format whether they come from parsing, from routing or from a handler that
    // threw.
    if (c.status >= 400) EXPECT_EQ(reply->Header("content-type"), "application/json") << c.request;
    // Holds for the unknown method BREW as well as for PUT: the path exists, so the answer can
    // list what it accepts.
    if (c.status == 405) EXPECT_FALSE(reply->Header("allow").empty());
  }
  Client head(port());
  ASSERT_TRUE(head.Send("HEAD /q HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The flag tells the parser that no body follows. A HEAD reply still carries the Content-Length
  // of the body it leaves out, and the parser would otherwise wait for those bytes.
  auto reply = head.Read(Ms(5000), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_TRUE(reply->body.empty());
  EXPECT_NE(reply->Header("content-length"), "0");
  EXPECT_EQ(head.Get("/q")->status, 200u);  // still in step after a HEAD
  EXPECT_EQ(slots_.closed.size(), 0u);
}

TEST_F(ServerTest, BodyLimitsAndMediaTypes) {
  Start();
  // Returns 0 when no whole reply arrives, so a dropped connection shows up as a wrong status.
  // Headers must each end in CRLF; the blank line is added here.
  auto post = [&](const std::string& path, const std::string& headers, const std::string& body) {
    Client c(port());
    c.Send("POST " + path + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n" + body);
    auto r = c.Read();
    return r ? r->status : 0u;
  };
  // Two JSON values in a row are not one valid document, yet this gives 200: the route checks the
  // media type and the length, not the content.
  EXPECT_EQ(post("/body", "Content-Type: application/json\r\nContent-Length: 4\r\n", "{}{}"), 200u);
  EXPECT_EQ(post("/body", "Content-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n", "{}"), 200u);
  EXPECT_EQ(post("/body", "Content-Type: text/plain\r\nContent-Length: 2\r\n", "{}"), 415u);
  // One byte past the route's limit of 64.
  EXPECT_EQ(post("/body", "Content-Type: application/json\r\nContent-Length: 65\r\n", std::string(65, 'a')), 413u);
  // Declared small, sent in chunks past the limit.
  std::string chunks;
  // Chunk sizes are hexadecimal, so "10" announces 16 bytes. Ten chunks make 160 bytes, and the
  // limit of 64 is passed in the fifth.
  for (int i = 0; i < 10; ++i) chunks += "10\r\n" + std::string(16, 'b') + "\r\n";
  EXPECT_EQ(post("/body", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n", chunks + "0\r\n\r\n"), 413u);
  EXPECT_EQ(post("/anybody", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), 200u);
  EXPECT_EQ(post("/anybody", "Content-Length: 2000\r\n", std::string(2000, 'c')), 413u);  // the server's default
  // "zz" is not a hexadecimal size, so the body cannot be framed.
  EXPECT_EQ(post("/anybody", "Transfer-Encoding: chunked\r\n", "zz\r\n"), 400u);
  // Two different lengths leave the end of the body ambiguous, so the request is refused instead
  // of one of them being picked.
  EXPECT_EQ(post("/anybody", "Content-Length: 1\r\nContent-Length: 2\r\n", "ab"), 400u);
  // 100-continue: the client waits for the interim answer before sending the body.
  Client c(port());
  c.Send("POST /anybody HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n", Ms(2000)));
  c.Send("abc");
  // The final reply's blank line followed by "3", the size of "abc". The interim answer also ends
  // in a blank line, but the next status line follows it, so it cannot match.
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n3", Ms(2000)));
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Start();
  Client c(port());
  // Four requests go out before any reply is read. Replies must come back in the same order, and
  // the 404 in the middle must not end the connection.
  ASSERT_TRUE(c.Send(GetRequest("/echo/1/a") + GetRequest("/echo/2/b") + GetRequest("/nope") + GetRequest("/echo/3/c")));
  for (const char* want : {"a=1", "a=2", "not found", "a=3"}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << want;
    EXPECT_NE(r->body.find(want), std::string::npos) << r->body;
    // HTTP/1.1 connections persist by default, so the reply does not need to say so.
    EXPECT_EQ(r->Header("connection"), "");
  }
  // HTTP/1.0 keeps the connection only when asked.
  ASSERT_TRUE(c.Send("GET /q HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("connection"), "keep-alive");
  // Without the header, HTTP/1.0 means one request per connection, so the server closes after this
  // reply.
  ASSERT_TRUE(c.Send("GET /q HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.WaitClosed(Ms(2000)));
  // Connection: close is honoured.
  Client d(port());
  auto closing = d.Get("/q", "Connection: close\r\n");
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->Header("connection"), "close");
  EXPECT_TRUE(d.WaitClosed(Ms(2000)));
}

TEST_F(ServerTest, SlowClientsAreCutWhileOthersAreServed) {
  Start();
  // Slowloris: a header dripping in a line at a time never completes within the read time-out.
  Client drip(port());
  ASSERT_TRUE(drip.Send("GET /q HTTP/1.1\r\nHost: t\r\n"));
  // A chunked body that never ends, each chunk well under the limit.
  Client endless(port());
  ASSERT_TRUE(endless.Send("POST /anybody HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Connected but silent: cut by the idle time-out (2 s here), later than the others.
  Client silent(port());
  bool dripCut = false, endlessCut = false;
  const auto start = std::chrono::steady_clock::now();
  // Thirty rounds of at least 100 ms are only an upper bound. With a request time-out of 500 ms
  // both slow clients should be gone after about five.
  for (int i = 0; i < 30 && !(dripCut && endlessCut); ++i) {
    // A cut shows either as a failed send or as a closed socket. WaitClosed with zero does not
    // block, but it moves bytes that have arrived into the buffer, which is how the 408 gets to
    // the check below.
    if (!dripCut) dripCut = !drip.Send("X-Slow: " + std::to_string(i) + "\r\n") || drip.WaitClosed(Ms(0));
    if (!endlessCut) endlessCut = !endless.Send("1\r\na\r\n") || endless.WaitClosed(Ms(0));
    Client other(port());
    auto r = other.Get("/echo/fast/x");  // others are served meanwhile
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    // Each slow client sends something every round, far more often than the idle time-out, so only
    // a limit on the whole request can end it.
    std::this_thread::sleep_for(Ms(100));
  }
  EXPECT_TRUE(dripCut || drip.WaitClosed(Ms(1000)));
  EXPECT_NE(drip.Buffered().find("HTTP/1.1 408 Request Timeout"), std::string::npos) << drip.Buffered();
  EXPECT_TRUE(endlessCut || endless.WaitClosed(Ms(1000)));
  // Less than the 3 s that all thirty rounds would take, so the loop must have ended because of
  // the cuts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(2500));
  EXPECT_TRUE(silent.WaitClosed(Ms(3000)));
}

TEST_F(ServerTest, ClientThatNeverReadsIsDropped) {
  Start();
  Client lazy(port());
  // Set before the request, so that the small buffer is in place when the answer starts to arrive.
  lazy.SetReceiveBuffer(4096);
  ASSERT_TRUE(lazy.Send(GetRequest("/big")));
  ASSERT_TRUE(WaitConnections(1));
  Client other(port());
  EXPECT_EQ(other.Get("/echo/a/b")->status, 200u);
  // Leaves the lazy client as the only connection. The count can then reach 0 only if the server
  // drops it, because its own end stays open.
  other.Close();
  // The 32 MiB answer cannot drain: the write time-out drops the connection.
  EXPECT_TRUE(WaitConnections(0));
}

TEST_F(ServerTest, TooManyConnectionsAreRefusedFast) {
  // Has to come before Start, which passes the options to the server.
  options_.limits.maxConnections = 3;
  Start();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(port()));
    // An unfinished request keeps its place, but only until the request time-out of 500 ms; the
    // extra client has to connect within that time.
    ASSERT_TRUE(held.back()->Send("GET /q HTTP/1.1\r\n"));  // half a request
  }
  // A finished connect does not prove that the server has counted the connection. Without this
  // wait the extra client might still find a free place.
  ASSERT_TRUE(WaitConnections(3));
  Client extra(port());
  // The extra client has sent nothing: the 503 comes as soon as the connection is refused, without
  // waiting for a request.
  auto r = extra.Read(Ms(2000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503u);
  EXPECT_TRUE(extra.WaitClosed(Ms(1000)));
  // The destructors close the sockets, which frees the three places for the last client.
  held.clear();
  ASSERT_TRUE(WaitConnections(0));
  Client after(port());
  EXPECT_EQ(after.Get("/q")->status, 200u);
  EXPECT_NE(metrics_.Render().find("http_refused_connections_total 1"), std::string::npos);
}

TEST_F(ServerTest, DeferredAnswersFromAnotherThread) {
  Start();
  Client c(port());
  ASSERT_TRUE(c.Send(GetRequest("/held")));
  ASSERT_TRUE(slots_.WaitFor(slots_.held, 1));
  // A copy stands for the same pending request, so answering through it also settles the one left
  // in the slots.
  Responder r = slots_.held[0];
  std::thread([r] {
    std::this_thread::sleep_for(Ms(50));
    // The first Send wins and the second returns false, so a request gets one answer however many
    // copies exist.
    EXPECT_TRUE(r.Send(Response::Text(200, "late")));
    EXPECT_FALSE(r.Send(Response::Text(200, "twice")));
  }).join();
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "late");
  // The callback runs on a server thread and may come after the client has the reply, so it has to
  // be waited for.
  ASSERT_TRUE(slots_.WaitFor(slots_.closed, 1));
  EXPECT_EQ(slots_.closed[0], CloseReason::kCompleted);
  // The connection goes on after a deferred answer.
  EXPECT_EQ(c.Get("/echo/a/b")->status, 200u);
  // A bounded hold: 204 after ExpireAfter; a handler that lets go answers 500.
  EXPECT_EQ(c.Get("/poll")->status, 204u);
  EXPECT_EQ(c.Get("/dropped")->status, 500u);
  // A held request whose client leaves ends with kPeerGone, and a later Send says so.
  {
    Client gone(port());
    ASSERT_TRUE(gone.Send(GetRequest("/held")));
    // The request must have reached its handler before the client goes. The closing brace then
    // destroys the client, and that is the disconnect under test. Entry 0 is still in the vector,
    // so this one is entry 1.
    ASSERT_TRUE(slots_.WaitFor(slots_.held, 2));
  }
  ASSERT_TRUE(slots_.WaitFor(slots_.closed, 2));
  EXPECT_EQ(slots_.closed[1], CloseReason::kPeerGone);
  EXPECT_FALSE(slots_.held[1].Send(Response(200)));
}

TEST_F(ServerTest, PoolAnswersAndRefusesWhenFull) {
  Start();
  // Two threads and two queue places: six at once leave two refused.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(clients.back()->Send(GetRequest("/slow")));
    // Gives a free pool thread time to take a request off the queue before the next arrives; a
    // burst could fill the two places while threads are still waking. All six are sent within
    // about 120 ms, before the first 300 ms sleep ends. Requests 1 and 2 run, 3 and 4 wait, 5 and
    // 6 get 503.
    std::this_thread::sleep_for(Ms(20));
  }
  int ok = 0, busy = 0;
  for (auto& c : clients) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    ok += r->status == 200;
    busy += r->status == 503;
  }
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(busy, 2);
}

TEST_F(ServerTest, EventStreamFromAnotherThreadAndItsEnd) {
  Start();
  Client c(port());
  ASSERT_TRUE(c.Send(GetRequest("/events?n=7")));
  // ReadUntil leaves the bytes in the buffer, so the response header can still be searched
  // afterwards.
  ASSERT_TRUE(c.ReadUntil("data: 7\n\n", Ms(2000)));
  EXPECT_NE(c.Buffered().find("text/event-stream"), std::string::npos);
  EXPECT_NE(c.Buffered().find("Transfer-Encoding: chunked"), std::string::npos);
  ASSERT_TRUE(slots_.WaitFor(slots_.streams, 1));
  Stream s = slots_.streams[0];
  std::thread([s] {
    // Writes from a thread that does not belong to the server; a true result means that the stream
    // took the event.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.Write(SseEvent("release", "n" + std::to_string(i), std::to_string(i))));
  }).join();
  ASSERT_TRUE(c.ReadUntil("data: n2\n\n", Ms(2000)));
  // In an event stream a line that starts with a colon is a comment, which readers ignore. The
  // whole buffer is searched, so a heartbeat from earlier in the stream counts too.
  ASSERT_TRUE(c.ReadUntil(":\n\n", Ms(2000)));  // a heartbeat while nothing happens
  c.Close();
  ASSERT_TRUE(slots_.WaitFor(slots_.closed, 1));
  EXPECT_EQ(slots_.closed[0], CloseReason::kPeerGone);
  EXPECT_FALSE(s.Write("more"));
  // Closed by the server: the body ends and the connection closes.
  Client d(port());
  ASSERT_TRUE(d.Send(GetRequest("/events")));
  ASSERT_TRUE(slots_.WaitFor(slots_.streams, 2));
  slots_.streams[1].Close();
  EXPECT_TRUE(d.WaitClosed(Ms(2000)));
  // The zero-length chunk marks a complete chunked body, so the client can tell this end from a
  // broken connection.
  EXPECT_NE(d.Buffered().find("\r\n0\r\n\r\n"), std::string::npos);
  ASSERT_TRUE(slots_.WaitFor(slots_.closed, 2));
  // An end chosen by the server counts as completed, unlike the client's disconnect above.
  EXPECT_EQ(slots_.closed[1], CloseReason::kCompleted);
}

TEST_F(ServerTest, StreamToAReaderThatDoesNotReadIsDropped) {
  Start();
  Client c(port());
  c.SetReceiveBuffer(4096);
  ASSERT_TRUE(c.Send(GetRequest("/events")));
  ASSERT_TRUE(slots_.WaitFor(slots_.streams, 1));
  Stream s = slots_.streams[0];
  const std::string event = SseEvent("fill", std::string(8000, 'z'));
  bool refused = false;
  // The bound of 20,000 events, about 160 MB, only keeps a failing test finite. The kernel's
  // socket buffers fill first, then the stream's own 64 KiB, and after that Write has to refuse.
  for (int i = 0; i < 20000 && !refused; ++i) {
    refused = !s.Write(event);
    // A short pause every 64 events lets the I/O threads send in between.
    if (i % 64 == 0) std::this_thread::sleep_for(Ms(1));
  }
  EXPECT_TRUE(refused);
  ASSERT_TRUE(slots_.WaitFor(slots_.closed, 1));
  // Either limit may be reached first: the cap on buffered bytes or the write time-out of 500 ms.
  EXPECT_TRUE(slots_.closed[0] == CloseReason::kOverflow || slots_.closed[0] == CloseReason::kWriteFailed);
  EXPECT_TRUE(WaitConnections(0));
}

TEST_F(ServerTest, GracefulStop) {
  Start();
  // Four connections in different states meet one Stop: a request running on the pool, an open
  // stream, a held request and an idle kept-alive connection. The first finishes normally, the
  // held one gets a 503, and the other two are closed.
  Client busy(port());
  ASSERT_TRUE(busy.Send(GetRequest("/slow")));
  Client stream(port());
  ASSERT_TRUE(stream.Send(GetRequest("/events")));
  Client held(port());
  ASSERT_TRUE(held.Send(GetRequest("/held")));
  Client idle(port());
  ASSERT_TRUE(idle.Get("/q"));
  ASSERT_TRUE(slots_.WaitFor(slots_.streams, 1));
  ASSERT_TRUE(slots_.WaitFor(slots_.held, 1));
  std::this_thread::sleep_for(Ms(50));  // the slow request is under way
  // Stop blocks while it waits for open work, so it runs on its own thread and the test can read
  // the replies meanwhile.
  std::thread stopper([this] { server_->Stop(Ms(3000)); });
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "slow done");
  EXPECT_EQ(r->Header("connection"), "close");
  auto h = held.Read();
  ASSERT_TRUE(h);
  // Nobody answers the held request, so the server does it itself instead of using up the 3 s of
  // grace.
  EXPECT_EQ(h->status, 503u);
  EXPECT_TRUE(stream.WaitClosed(Ms(2000)));
  EXPECT_TRUE(idle.WaitClosed(Ms(2000)));
  stopper.join();
  EXPECT_EQ(server_->Connections(), 0u);
  // The stream and the held request are the two that registered a close callback; the pool request
  // and the idle connection add no entry.
  ASSERT_TRUE(slots_.WaitFor(slots_.closed, 2));
  for (CloseReason why : slots_.closed) EXPECT_EQ(why, CloseReason::kStopping);
  Client late(port());
  // Both outcomes are accepted: the connection is refused, or it opens and gets no answer.
  EXPECT_FALSE(late.connected() && late.Get("/q"));
}

TEST_F(ServerTest, SecondStopEndsAtOnce) {
  Start();
  Client stuck(port());
  ASSERT_TRUE(stuck.Send(GetRequest("/slow")));
  Client drip(port());
  ASSERT_TRUE(drip.Send("GET /q HTTP/1.1\r\n"));  // being read: the first Stop waits for it
  std::this_thread::sleep_for(Ms(50));
  const auto start = std::chrono::steady_clock::now();
  std::thread first([this] { server_->Stop(Ms(60000)); });
  // Lets the first Stop get under way, so that the call below really is the second.
  std::this_thread::sleep_for(Ms(100));
  server_->Stop(Ms(60000));
  first.join();
  // Far below the 60 s of grace that both calls were given.
  EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(5000));
}

TEST_F(ServerTest, AccessLogAndMetrics) {
  Start();
  Client c(port());
  // The token travels once in a header and once in a query string; neither may reach the log.
  ASSERT_TRUE(c.Get("/echo/a/b", "Authorization: Bearer s3cret-token\r\n"));
  ASSERT_TRUE(c.Get("/nope?token=s3cret-token"));
  c.Close();
  // A log entry may be written after the client already has the reply.
  std::this_thread::sleep_for(Ms(50));
  {
    std::lock_guard lock(logMu_);
    ASSERT_EQ(log_.size(), 2u);
    // The final 4 is the first digit of the byte count: the echoed body is 41 bytes long.
    EXPECT_EQ(log_[0].substr(0, 19), "GET /echo/a/b 200 4");
    // The path is logged without its query string.
    EXPECT_EQ(log_[1].substr(0, 14), "GET /nope 404 ");
    EXPECT_EQ(log_[1].substr(log_[1].size() - 10), " 127.0.0.1");
    for (const auto& line : log_) EXPECT_EQ(line.find("s3cret"), std::string::npos);
  }
  const std::string text = metrics_.Render();
  // The label is the route pattern, not the requested path, so different values of a and b share
  // one series.
  EXPECT_NE(text.find("http_requests_total{route=\"/echo/{a}/{b}\",method=\"GET\",status=\"200\"} 1"), std::string::npos)
      << text;
  // A request that matches no route is counted under fixed labels, even though this one was a GET;
  // arbitrary paths cannot add new series.
  EXPECT_NE(text.find("http_requests_total{route=\"none\",method=\"other\",status=\"404\"} 1"), std::string::npos);
  EXPECT_NE(text.find("http_request_duration_seconds_count{route=\"/echo/{a}/{b}\"} 1"), std::string::npos);
}

// One io_context run by both I/O threads: connections are serialised by strands.
TEST_F(ServerTest, SharedContextServesStreamsAndStops) {
  options_.sharedContext = true;
  Start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    // The echo and the stream are pipelined on one connection, so the stream may start only after
    // the echo has been answered.
    ASSERT_TRUE(clients.back()->Send(GetRequest("/echo/1/a") + GetRequest("/events")));
  }
  // The event below goes only to streams already in the vector, so all eight must be there first.
  ASSERT_TRUE(slots_.WaitFor(slots_.streams, 8));
  std::thread writer([this] {
    std::lock_guard lock(slots_.mu);
    for (auto& s : slots_.streams) s.Write(SseEvent("release", "r9"));
  });
  for (auto& c : clients) {
    // Takes the echo reply off the buffer and leaves any stream bytes behind it for ReadUntil.
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_TRUE(c->ReadUntil("data: r9\n\n", Ms(2000)));
  }
  writer.join();
  server_->Stop(Ms(2000));
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed(Ms(2000)));
  ASSERT_TRUE(slots_.WaitFor(slots_.closed, 8));
}

TEST(ServerStart, RefusesBadAddresses) {
  auto router = std::make_shared<Router>();
  ServerOptions o;
  o.address = "nope:80:";
  EXPECT_FALSE(Server::Start(o, router).ok());
  o.address = "127.0.0.1:0";
  // Stays alive to the end of the test, which keeps its port taken for the second start.
  auto first = Server::Start(o, router);
  ASSERT_TRUE(first.ok());
  o.address = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = Server::Start(o, router);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Message().find("in use"), std::string::npos) << second.error().Message();
  // Every address: IPv6 and IPv4 on one port.
  o.address = ":0";
  auto both = Server::Start(o, router);
  ASSERT_TRUE(both.ok()) << both.error().Message();
  Client v4((*both)->Port());
  EXPECT_TRUE(v4.connected());
  Client v6((*both)->Port(), true);
  EXPECT_TRUE(v6.connected());
  // The router has no routes, so a 404 is enough to show that the server answers over IPv6.
  EXPECT_EQ(v6.Get("/x")->status, 404u);
}

}  // namespace
}  // namespace http
