// Serving a folder of files through the server: types, gzip, conditional answers, the
// single-page fallback, and nothing outside the folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/http/gzip.h"
#include "platform/http/server.h"
#include "platform/http/static_files.h"
#include "tests/http/test_client.h"
#include "tests/support/subprocess.h"

namespace http {
namespace {

TEST(StaticFiles, ServesTheFolderAndNothingElse) {
  testsupport::TempDir outside;
  // Lies in a second folder, so it can be reached from the served one only through the links made
  // below.
  const std::string secret = outside.Write("secret.txt", "outside secret");
  testsupport::TempDir dir;
  dir.Write("index.html", "<!doctype html><title>page</title>");
  const std::string app(5000, 'j');
  dir.Write("assets/app.js", app);
  dir.Write("assets/style.css", "body{}");
  // The twin holds different text from the plain file, so the body shows which of the two was
  // served.
  dir.Write("assets/style.css.gz", Gzip("body{} /* the twin */"));
  dir.Write(".env", "hidden secret");
  // Two links lead out of the folder and one stays inside; only the inner one may be served.
  std::filesystem::create_symlink(secret, dir.path() + "/escape.txt");
  std::filesystem::create_symlink(outside.path(), dir.path() + "/escapedir");
  std::filesystem::create_symlink(dir.path() + "/assets/app.js", dir.path() + "/alias.js");

  StaticOptions options;
  options.spaFallback = true;
  options.headers = {{"Content-Security-Policy", "default-src 'self'"}, {"X-Content-Type-Options", "nosniff"}};
  auto files = StaticFiles::Load(dir.path(), options);
  ASSERT_TRUE(files.ok()) << files.error().Message();
  // The list leaves out the hidden file, both outward links and the .gz twin, which is served
  // under the name of its plain file.
  EXPECT_EQ((*files)->Paths(),
            (std::vector<std::string>{"alias.js", "assets/app.js", "assets/style.css", "index.html"}));

  auto router = std::make_shared<Router>();
  // The starred parameter takes the rest of the path, slashes included, and also matches "/"
  // itself. The handler's copy of the pointer keeps the loaded files alive.
  ASSERT_FALSE(router->Add("GET", "/{path*}", Handler::Inline([f = *files](const Request& r) {
                             return f->Serve(r, r.Param("path"));
                           })));
  ServerOptions o;
  o.address = "127.0.0.1:0";
  auto server = Server::Start(o, router);
  ASSERT_TRUE(server.ok());
  httptest::Client c((*server)->Port());

  auto index = c.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200u);
  EXPECT_EQ(index->Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index->Header("content-security-policy"), "default-src 'self'");
  EXPECT_EQ(index->Header("x-content-type-options"), "nosniff");

  // This file has no twin on disk, so the gzip form is made by the server.
  auto js = c.Get("/assets/app.js", "Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->Header("content-encoding"), "gzip");
  EXPECT_EQ(js->Header("content-type"), "text/javascript; charset=utf-8");
  // The second argument caps the unpacked size, here at 1 MiB for 5000 expected bytes.
  EXPECT_EQ(*Gunzip(js->body, 1 << 20), app);
  // Sends the tag back with the same Accept-Encoding, so it is compared for the same form of the
  // file.
  auto again = c.Get("/assets/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + js->Header("etag") + "\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304u);
  EXPECT_TRUE(again->body.empty());

  auto css = c.Get("/assets/style.css", "Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(css);
  EXPECT_EQ(*Gunzip(css->body, 1000), "body{} /* the twin */");
  // Without Accept-Encoding the client gets the plain file, although a twin exists.
  EXPECT_EQ(c.Get("/assets/style.css")->body, "body{}");
  EXPECT_EQ(c.Get("/alias.js")->body, app);

  // Unknown paths get the page; API paths, hidden files and links out of the folder never
  // give their bytes.
  for (const char* path : {"/some/page", "/.env", "/escape.txt", "/escapedir/secret.txt"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200u) << path;
    EXPECT_EQ(r->body, "<!doctype html><title>page</title>") << path;
  }
  // The page fallback does not cover this path, so an API client gets an error instead of HTML
  // with status 200.
  EXPECT_EQ(c.Get("/v1/nothing")->status, 404u);
  // The encoded slashes are refused, not decoded into steps up the tree.
  EXPECT_EQ(c.Get("/assets/..%2F..%2Fetc/passwd")->status, 400u);
}

TEST(StaticFiles, LoadErrors) {
  EXPECT_FALSE(StaticFiles::Load("/nonexistent/folder", {}).ok());
  testsupport::TempDir dir;
  const std::string file = dir.Write("a.txt", std::string(100, 'a'));
  // The path exists but is a file, not a folder.
  EXPECT_FALSE(StaticFiles::Load(file, {}).ok());
  StaticOptions small;
  // The file has 100 bytes, so one that is too large fails the whole load instead of being left
  // out.
  small.maxFileBytes = 10;
  auto r = StaticFiles::Load(dir.path(), small);
  ASSERT_FALSE(r.ok());
  // The message has to name the file that stopped the load.
  EXPECT_NE(r.error().Message().find("a.txt"), std::string::npos);
}

}  // namespace
}  // namespace http
