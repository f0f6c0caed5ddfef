// The API's routes in an HTTP server of the test's own, over the wire, with a snapshot and
// tokens given in memory: the role of every route, the read API's answers and headers, and
// the watch by long-poll and event stream. (config_server_pgtest.cpp runs the real program
// against PostgreSQL.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "modules/config/api/routes.h"
#include "modules/config/api/token_text.h"
#include "platform/http/gzip.h"
#include "platform/http/server.h"
#include "tests/http/test_client.h"

namespace configapi {
namespace {

using httptest::Client;
using httptest::Ms;

std::string Rows(int n, int salt) {
  std::string out = "[\n";
  for (int id = 1; id <= n; ++id) {
    out += "{\"id\":" + std::to_string(id) + ",\"price\":" + std::to_string(id * salt) +
           ",\"remark\":\"a row of some width so that gzip has something to do\"}" + (id < n ? ",\n" : "\n");
  }
  return out + "]\n";
}

// The shop's prices depend on `salt`; the other tables stay the same.
std::shared_ptr<const Snapshot> Release(int64_t n, int salt) {
  auto s = Snapshot::Build(n, {{"config_shop", Rows(50, salt), 50, false},
                               {"config_sign_in", Rows(5, 1), 5, false},
                               {"server_list", Rows(2, 1), 2, true}});
  EXPECT_TRUE(s.ok());
  return *s;
}

class ApiHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.name = "test";
    std::vector<TokenRow> rows;
    for (const RoleInfo& r : kRoles) {
      auto t = NewTokenText();
      ASSERT_TRUE(t.ok());
      tokens_[std::string(r.name)] = *t;
      rows.push_back({"t-" + std::string(r.name), std::string(r.name), HashToken(*t)});
    }
    auto revoked = NewTokenText();
    tokens_["revoked"] = *revoked;
    rows.push_back({"gone", "admin", HashToken(*revoked), {}, {}, std::chrono::system_clock::now()});
    access_.Replace(rows);
    Publish(Release(7, 1));

    auto router = std::make_shared<http::Router>();
    ASSERT_FALSE(AddApiRoutes(*router, api_));
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.metrics = &metrics_;
    auto server = http::Server::Start(o, router);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (server_) server_->Stop(Ms(0));
  }

  void Publish(std::shared_ptr<const Snapshot> s) {
    holder_.Publish(s);
    watches_.Publish(*s);
  }
  std::string Auth(const std::string& who) { return "Authorization: Bearer " + tokens_[who] + "\r\n"; }
  std::optional<httptest::Reply> Get(const std::string& target, const std::string& headers = "") {
    Client c(server_->Port());
    return c.Get(target, headers);
  }

  ServerSettings settings_;
  SnapshotHolder holder_;
  WatchRegistry watches_{WatchOptions{Ms(400), Ms(15000), 5}};
  Access access_;
  metrics::Registry metrics_;
  http::WorkerPool pool_{1, 4};
  Api api_{settings_, holder_, watches_, access_, metrics_, pool_};
  std::map<std::string, std::string> tokens_;
  std::unique_ptr<http::Server> server_;
};

// Every route with every role, without a token, and with tokens that open nothing.
TEST_F(ApiHttpTest, RoleTable) {
  const std::vector<std::string> who = {"", "reader", "editor", "operator", "admin", "revoked", "junk"};
  struct Case {
    std::string_view pattern;
    std::string target;
    std::vector<unsigned> want;  // in the order of `who`
  } cases[] = {
      {"/healthz", "/healthz", {200, 200, 200, 200, 200, 200, 200}},
      {"/readyz", "/readyz", {200, 200, 200, 200, 200, 200, 200}},
      {"/metrics", "/metrics", {401, 403, 403, 200, 200, 401, 401}},
      {"/v1/config", "/v1/config", {401, 200, 200, 200, 200, 401, 401}},
      {"/v1/config/watch", "/v1/config/watch?after=0", {401, 200, 200, 200, 200, 401, 401}},
      {"/v1/config/{table}", "/v1/config/config_shop", {401, 200, 200, 200, 200, 401, 401}},
      {"/v1/config/{table}/{id}", "/v1/config/config_shop/3", {401, 200, 200, 200, 200, 401, 401}},
      {"/v1/config/{table}", "/v1/config/server_list", {401, 403, 403, 200, 200, 401, 401}},
      {"/v1/config/{table}/{id}", "/v1/config/server_list/1", {401, 403, 403, 200, 200, 401, 401}},
  };
  tokens_["junk"] = "cfg_not-a-token";
  // Every route has its line here.
  for (const ApiRoute& r : ApiRoutes()) {
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) { return c.pattern == r.pattern; }))
        << r.pattern;
  }
  for (const Case& c : cases) {
    for (size_t i = 0; i < who.size(); ++i) {
      auto reply = Get(c.target, who[i].empty() ? "" : Auth(who[i]));
      ASSERT_TRUE(reply) << c.target << " as " << who[i];
      EXPECT_EQ(reply->status, c.want[i]) << c.target << " as " << (who[i].empty() ? "nobody" : who[i]) << ": " << reply->body;
      if (reply->status == 401) EXPECT_EQ(reply->Header("www-authenticate"), "Bearer realm=\"config-server\"");
    }
  }
  auto malformed = Get("/v1/config", "Authorization: Basic dXNlcjpwYXNz\r\n");
  EXPECT_EQ(malformed->status, 401u);
}

TEST_F(ApiHttpTest, ReadAnswersAndTheirHeaders) {
  auto table = Get("/v1/config/config_shop", Auth("reader"));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->status, 200u);
  EXPECT_EQ(table->body, Rows(50, 1));
  EXPECT_EQ(table->Header("content-type"), "application/json");
  EXPECT_EQ(table->Header("cache-control"), "no-cache");
  EXPECT_EQ(table->Header("x-config-release"), "7");
  EXPECT_EQ(table->Header("x-config-stale"), "");
  const std::string etag = table->Header("etag");
  EXPECT_EQ(etag, holder_.Get()->Find("config_shop")->body.etag);

  auto notModified = Get("/v1/config/config_shop", Auth("reader") + "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(notModified->status, 304u);
  EXPECT_EQ(notModified->body, "");
  EXPECT_EQ(notModified->Header("etag"), etag);

  auto gz = Get("/v1/config/config_shop", Auth("reader") + "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(gz->Header("content-encoding"), "gzip");
  EXPECT_EQ(*http::Gunzip(gz->body, 1 << 20), Rows(50, 1));
  EXPECT_LT(gz->body.size(), Rows(50, 1).size());
  auto gz304 = Get("/v1/config/config_shop", Auth("reader") + "Accept-Encoding: gzip\r\nIf-None-Match: " + gz->Header("etag") + "\r\n");
  EXPECT_EQ(gz304->status, 304u);

  auto row = Get("/v1/config/config_shop/3", Auth("reader"));
  EXPECT_EQ(row->body, "{\"id\":3,\"price\":3,\"remark\":\"a row of some width so that gzip has something to do\"}\n");
  auto row304 = Get("/v1/config/config_shop/3", Auth("reader") + "If-None-Match: " + row->Header("etag") + "\r\n");
  EXPECT_EQ(row304->status, 304u);

  auto overview = Get("/v1/config", Auth("reader"));
  auto json = nlohmann::json::parse(overview->body);
  EXPECT_EQ(json["release"], 7);
  EXPECT_EQ(json["tables"][0]["table"], "config_shop");
  EXPECT_EQ(json["tables"][0]["etag"], etag);

  // After a release the unchanged table keeps its tag (304), the changed one does not.
  const std::string signTag = Get("/v1/config/config_sign_in", Auth("reader"))->Header("etag");
  Publish(Release(8, 2));
  EXPECT_EQ(Get("/v1/config/config_sign_in", Auth("reader") + "If-None-Match: " + signTag + "\r\n")->status, 304u);
  EXPECT_EQ(Get("/v1/config/config_shop", Auth("reader") + "If-None-Match: " + etag + "\r\n")->status, 200u);

  holder_.SetStale("database unreachable", "connection refused");
  auto stale = Get("/v1/config/config_shop", Auth("reader"));
  EXPECT_EQ(stale->status, 200u);
  EXPECT_TRUE(stale->Header("x-config-stale").starts_with("database unreachable since ")) << stale->Header("x-config-stale");
  auto ready = nlohmann::json::parse(Get("/readyz")->body);
  EXPECT_EQ(ready["ready"], true);
  EXPECT_EQ(ready["stale"], "database unreachable");
  EXPECT_EQ(ready["release"], 8);
}

// Hostile and mistaken requests each get a clear status; the server goes on serving.
TEST_F(ApiHttpTest, HostileRequests) {
  struct Case {
    std::string target;
    unsigned want;
  } cases[] = {
      {"/v1/config/config_nope", 404},
      {"/v1/config/..", 400},
      {"/v1/config/%2e%2e/etc", 400},
      {"/v1/config/config_shop%2F..", 400},
      {"/v1/config/config%5fshop", 200},  // an encoded underscore is an underscore
      {"/v1/config/%ff%fe", 400},           // not UTF-8
      {"/v1/config/config_shop%00", 400},
      {"/v1/config/config_shop/abc", 400},
      {"/v1/config/config_shop/-1", 400},
      {"/v1/config/config_shop/99999999999999999999", 400},
      {"/v1/config/config_shop/999", 404},
      {"/v1/config/watch", 400},  // a long-poll without after
      {"/v1/config/watch?after=-3", 400},
      {"/v1/config/config_shop/1/2", 404},
      {"/v1/config/CONFIG_SHOP", 404},
  };
  for (const Case& c : cases) {
    auto reply = Get(c.target, Auth("admin"));
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.want) << c.target << ": " << reply->body;
    if (reply->status >= 400) EXPECT_TRUE(nlohmann::json::parse(reply->body).contains("error")) << reply->body;
  }
  Client c(server_->Port());
  ASSERT_TRUE(c.Send("POST /v1/config HTTP/1.1\r\nHost: x\r\n" + Auth("admin") + "Content-Length: 2\r\n\r\n{}"));
  EXPECT_EQ(c.Read()->status, 405u);
  EXPECT_EQ(Get("/v1/config", Auth("reader"))->status, 200u);
}

TEST_F(ApiHttpTest, LongPoll) {
  // Past the release served: answered at once, with every table (the client had none of them).
  auto now = Get("/v1/config/watch?after=0", Auth("reader"));
  EXPECT_EQ(now->status, 200u);
  EXPECT_EQ(nlohmann::json::parse(now->body), nlohmann::json::parse(R"({"release":7,"tables":["config_shop","config_sign_in","server_list"]})"));
  EXPECT_EQ(now->Header("x-config-release"), "7");

  // Up to date: held until the hold runs out, then 204.
  auto held = Get("/v1/config/watch?after=7", Auth("reader"));
  EXPECT_EQ(held->status, 204u);

  // Held, then answered by the next release with the one table it changed.
  Client c(server_->Port());
  ASSERT_TRUE(c.Send(httptest::GetRequest("/v1/config/watch?after=7", Auth("reader"))));
  Client ahead(server_->Port());  // a client that knows a release this server has not loaded
  ASSERT_TRUE(ahead.Send(httptest::GetRequest("/v1/config/watch?after=9", Auth("reader"))));
  for (int i = 0; i < 100 && watches_.Polls() < 2; ++i) std::this_thread::sleep_for(Ms(5));
  Publish(Release(8, 2));
  auto answered = c.Read(Ms(2000));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200u);
  EXPECT_EQ(answered->body, R"({"release":8,"tables":["config_shop"]})");
  EXPECT_EQ(ahead.Read(Ms(2000))->status, 204u) << "never told of a release older than it has";
}

TEST_F(ApiHttpTest, EventStreamAndCatchUp) {
  Client fresh(server_->Port());
  ASSERT_TRUE(fresh.Send(httptest::GetRequest("/v1/config/watch", Auth("reader") + "Accept: text/event-stream\r\n")));
  ASSERT_TRUE(fresh.ReadUntil("id: 7\n", Ms(2000))) << fresh.Buffered();
  EXPECT_NE(fresh.Buffered().find("text/event-stream"), std::string::npos);
  EXPECT_NE(fresh.Buffered().find(R"(data: {"release":7,"tables":["config_shop","config_sign_in","server_list"]})"),
            std::string::npos);

  Publish(Release(8, 2));
  ASSERT_TRUE(fresh.ReadUntil("id: 8\nevent: release\ndata: {\"release\":8,\"tables\":[\"config_shop\"]}\n\n", Ms(2000)))
      << fresh.Buffered();
  Publish(Release(9, 2));  // nothing changed: an event all the same, with no table
  ASSERT_TRUE(fresh.ReadUntil("data: {\"release\":9,\"tables\":[]}", Ms(2000))) << fresh.Buffered();

  // A client that reconnects with the last id it saw catches up in one event.
  Client back(server_->Port());
  ASSERT_TRUE(back.Send(httptest::GetRequest("/v1/config/watch", Auth("reader") + "Accept: text/event-stream\r\nLast-Event-ID: 7\r\n")));
  ASSERT_TRUE(back.ReadUntil("id: 9\nevent: release\ndata: {\"release\":9,\"tables\":[\"config_shop\"]}\n\n", Ms(2000)))
      << back.Buffered();
  // One that is up to date gets nothing until the next release.
  Client current(server_->Port());
  ASSERT_TRUE(current.Send(httptest::GetRequest("/v1/config/watch?after=9", Auth("reader") + "Accept: text/event-stream\r\n")));
  ASSERT_TRUE(current.ReadUntil("retry:", Ms(2000)));
  EXPECT_FALSE(current.ReadUntil("id:", Ms(200)));
  Publish(Release(10, 3));
  ASSERT_TRUE(current.ReadUntil("id: 10\n", Ms(2000)));
  EXPECT_EQ(watches_.Streams(), 3u);
  fresh.Close();
  for (int i = 0; i < 200 && watches_.Streams() > 2; ++i) std::this_thread::sleep_for(Ms(5));
  EXPECT_EQ(watches_.Streams(), 2u) << "a watcher that goes leaves the registry";
}

TEST_F(ApiHttpTest, WatchersBeyondTheLimitAreRefused) {
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<Client>(server_->Port()));
    ASSERT_TRUE(held.back()->Send(httptest::GetRequest("/v1/config/watch?after=7", Auth("reader"))));
  }
  for (int i = 0; i < 200 && watches_.Polls() < 5; ++i) std::this_thread::sleep_for(Ms(5));
  auto refused = Get("/v1/config/watch?after=7", Auth("reader"));
  EXPECT_EQ(refused->status, 503u);
  EXPECT_EQ(refused->Header("retry-after"), "1");
  auto streamRefused = Get("/v1/config/watch", Auth("reader") + "Accept: text/event-stream\r\n");
  EXPECT_EQ(streamRefused->status, 503u);
}

}  // namespace
}  // namespace configapi
