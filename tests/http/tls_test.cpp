// TLS: the server with a certificate made for the test by the openssl command.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/server.h"
#include "tests/http/test_client.h"
#include "tests/support/subprocess.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Gives each test its own directory holding a self-signed certificate, its key and an unrelated
// key, plus a router with one route. StartWith accepts any two paths, so the same start-up path
// serves the matching pair and the wrong ones.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = dir_.path() + "/cert.pem";
    key_ = dir_.path() + "/key.pem";
    auto made = testsupport::Run({"/usr/bin/openssl",
                                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                   "-keyout", key_, "-out", cert_, "-days", "1", "-subj", "/CN=localhost"}});
    // A fatal failure inside SetUp makes gtest skip the test body, so no test runs with half-made
    // files.
    ASSERT_EQ(made.status, 0) << made.err;
    // The second key uses the same algorithm and curve as the first, so pairing it with the
    // certificate can fail on the key pair itself and not on the key type.
    other_ = dir_.path() + "/other.pem";
    made = testsupport::Run(
        {"/usr/bin/openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", other_}});
    ASSERT_EQ(made.status, 0) << made.err;
    router_ = std::make_shared<Router>();
    // Add returns an error object that is false on success. The handler's answer shows whether the
    // server marked the request as having come over TLS.
    ASSERT_FALSE(router_->Add("GET", "/who", Handler::Inline([](const Request& r) {
                                return Response::Text(200, r.Client().tls ? "tls" : "plain");
                              })));
  }

  base::Result<std::unique_ptr<Server>> StartWith(const std::string& cert, const std::string& key) {
    ServerOptions o;
    // Port 0 lets the kernel choose a free port; tests read the real one back through Port().
    o.address = "127.0.0.1:0";
    o.tls = TlsFiles{cert, key};
    // Short enough that a stalled handshake ends well inside the 2000 ms the tests wait for a
    // close.
    o.limits.handshakeTimeout = std::chrono::milliseconds(300);
    return Server::Start(o, router_);
  }

  testsupport::TempDir dir_;
  std::string cert_, key_, other_;
  std::shared_ptr<Router> router_;
};

TEST_F(TlsTest, ServesOverTlsWithAVerifiedCertificate) {
  auto server = StartWith(cert_, key_);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The certificate is self-signed, so it is loaded as its own authority; without this the
  // verify_peer handshake would throw.
  ctx.load_verify_file(cert_);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(ioc, ctx);
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), (*server)->Port()});
  stream.handshake(asio::ssl::stream_base::client);
  // Both rounds use the one connection, so the second write or read throws if the server closed
  // after its first answer.
  for (int i = 0; i < 2; ++i) {  // keep-alive over TLS
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/who", 11);
    req.set(bhttp::field::host, "localhost");
    bhttp::write(stream, req);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "tls");
  }
  // Plain HTTP on the TLS port, and a client that never starts the handshake: both closed.
  httptest::Client plain((*server)->Port());
  plain.Send(httptest::GetRequest("/who"));
  EXPECT_TRUE(plain.WaitClosed(std::chrono::milliseconds(2000)));
  // This client sends no byte at all, so it is the handshake time-out that has to end the
  // connection, whereas the plain request above already fails as a malformed handshake.
  httptest::Client silent((*server)->Port());
  EXPECT_TRUE(silent.WaitClosed(std::chrono::milliseconds(2000)));
}

TEST_F(TlsTest, RefusesToStartWithBadFiles) {
  // The cases separate a file that is absent, a readable pair that does not belong together, and a
  // readable PEM file of the wrong kind in either position. Each wanted fragment must tell the
  // operator which of these happened.
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {dir_.path() + "/missing.pem", key_, "cannot be read"},
      {cert_, dir_.path() + "/missing.pem", "cannot be read"},
      {cert_, other_, "does not match"},
      {key_, key_, "certificate file"},
      {cert_, cert_, "key file"},
  };
  for (const auto& c : cases) {
    auto server = StartWith(c.cert, c.key);
    ASSERT_FALSE(server.ok()) << c.cert << " " << c.key;
    EXPECT_NE(server.error().Message().find(c.want), std::string::npos) << server.error().Message();
  }
}

}  // namespace
}  // namespace http
