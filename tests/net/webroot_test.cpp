// Tests of the web-root mapping (hostile targets included) and of the
// address, Host and Origin checks.
#include "net/WebRoot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "net/Address.h"
#include "zelto/server.h"

namespace zelto::net {
namespace {

namespace fs = std::filesystem;

// A web root with a few files, and a secret beside it that must stay out of reach.
class WebRootTest : public ::testing::Test {
 protected:
  // The root sits one level below m_base, so secret.txt lies outside it but only one ".." away.
  // The process id in the name keeps test processes running at the same time apart, and the
  // removal clears what an earlier process with the same id may have left.
  void SetUp() override {
    m_base = fs::temp_directory_path() / ("zelto-webroot-" + std::to_string(::getpid()));
    fs::remove_all(m_base);
    m_root = m_base / "web";
    fs::create_directories(m_root / "sub");
    fs::create_directories(m_root / "empty");
    Write(m_root / "index.html", "<p>home</p>");
    Write(m_root / "app.js", "1");
    Write(m_root / "mod.mjs", "1");
    Write(m_root / "style.css", "1");
    Write(m_root / "logo.png", "1");
    Write(m_root / "logo.svg", "1");
    Write(m_root / "data.json", "1");
    Write(m_root / "favicon.ico", "1");
    Write(m_root / "notes.txt", "1");
    Write(m_root / "blob.bin", "1");
    Write(m_root / "UPPER.HTML", "1");
    Write(m_root / "sub" / "index.html", "sub");
    Write(m_root / "a b.txt", "1");
    Write(m_root / ".hidden", "1");
    Write(m_base / "secret.txt", "secret");
    // The three links cover different cases: leak.txt leads out to a file, "up" leads to the
    // parent of the root, so a path through it can leave and come back, and alias.js stays inside.
    fs::create_symlink(m_base / "secret.txt", m_root / "leak.txt");
    fs::create_directory_symlink(m_base, m_root / "up");
    fs::create_symlink(m_root / "app.js", m_root / "alias.js");
  }
  // remove_all deletes symbolic links without following them, so the "up" link, which points back
  // at m_base, causes no loop.
  void TearDown() override { fs::remove_all(m_base); }

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next step runs.
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  fs::path m_base;
  fs::path m_root;
};

TEST_F(WebRootTest, ServesFilesWithTheirContentTypes) {
  // Expected files are written as real names under the root, after the query, fragment, doubled
  // slashes and percent escapes are dealt with: "/%61pp.js" decodes to app.js, and "/sub" gives
  // the index.html in that directory.
  struct Case {
    const char* target;
    const char* file;  // relative to the root
    const char* type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/index.html?v=3#top", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/mod.mjs", "mod.mjs", "text/javascript; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
      {"/logo.png", "logo.png", "image/png"},
      {"/logo.svg", "logo.svg", "image/svg+xml"},
      {"/data.json", "data.json", "application/json"},
      {"/favicon.ico", "favicon.ico", "image/x-icon"},
      {"/notes.txt", "notes.txt", "text/plain; charset=utf-8"},
      {"/blob.bin", "blob.bin", "application/octet-stream"},
      {"/UPPER.HTML", "UPPER.HTML", "text/html; charset=utf-8"},
      {"/sub", "sub/index.html", "text/html; charset=utf-8"},
      {"/sub/", "sub/index.html", "text/html; charset=utf-8"},
      {"//sub//index.html", "sub/index.html", "text/html; charset=utf-8"},
      {"/a%20b.txt", "a b.txt", "text/plain; charset=utf-8"},
      {"/%61pp.js", "app.js", "text/javascript; charset=utf-8"},
      {"/alias.js", "app.js", "text/javascript; charset=utf-8"},  // a link that stays inside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    WebFile f = ResolveWebFile(m_root, "GET", c.target);
    // A fatal check, since the path and content type below are worth comparing only for a file
    // that was found.
    ASSERT_EQ(f.status, 200) << f.reason;
    // Both sides are canonical, so "/alias.js" has to report app.js itself, and a temporary
    // directory that is reached through a link does not upset the comparison.
    EXPECT_EQ(f.path, fs::canonical(m_root / c.file));
    EXPECT_EQ(f.contentType, c.type);
  }
  EXPECT_EQ(ResolveWebFile(m_root, "HEAD", "/app.js").status, 200);
}

TEST_F(WebRootTest, NoTargetLeavesTheRoot) {
  // The statuses tell three refusals apart: 400 for a target whose form is refused, 403 for a link
  // that ends outside the root, 404 when there is nothing to serve. Form alone decides the first:
  // "/./index.html" and "/sub%2Findex.html" would both name an existing file inside the root, yet
  // they get 400.
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/../secret.txt", 400},
      {"/sub/../../secret.txt", 400},
      {"/./index.html", 400},
      {"/%2e%2e/secret.txt", 400},
      {"/%2E%2E/secret.txt", 400},
      {"/.%2e/secret.txt", 400},
      {"/sub%2f..%2f..%2fsecret.txt", 400},
      {"/sub%2Findex.html", 400},
      {"/..%5csecret.txt", 400},
      {"/sub\\..\\..\\secret.txt", 400},
      {"/index.html%00.png", 400},
      {"/%0aindex.html", 400},
      {"/%zz", 400},
      {"/%4", 400},
      {"/%", 400},
      {"secret.txt", 400},
      {"", 400},
      {"http://127.0.0.1/index.html", 400},
      {"/leak.txt", 403},           // a link that points out
      {"/up/secret.txt", 403},      // through a linked directory
      {"/up/web/index.html", 200},  // ... which may lead back in
      {"/.hidden", 404},
      {"/missing.html", 404},
      {"/empty", 404},  // a directory without index.html
      {"/index.html/more", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    WebFile f = ResolveWebFile(m_root, "GET", c.target);
    EXPECT_EQ(f.status, c.status) << f.reason;
    if (f.status == 200) {
      // rfind with start position 0 can match only at the beginning, so a result of 0 means that
      // the path starts with the canonical root. The row that gets here is "/up/web/index.html",
      // whose resolved path no longer contains "up".
      EXPECT_EQ(f.path.string().rfind(fs::canonical(m_root).string(), 0), 0u);
    }
  }
}

TEST_F(WebRootTest, OnlyGetAndHeadAreServed) {
  // Method names are case-sensitive, so "get" is refused like the others, although the file
  // exists.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "get"})
    EXPECT_EQ(ResolveWebFile(m_root, method, "/index.html").status, 405) << method;
}

TEST(WebRoot, WithoutARootEverythingIsNotFound) {
  // An empty root means that none is set; a root that does not exist gives the same 404 rather
  // than an exception.
  EXPECT_EQ(ResolveWebFile({}, "GET", "/").status, 404);
  EXPECT_EQ(ResolveWebFile("/nonexistent-zelto-root", "GET", "/").status, 404);
}

TEST(Address, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"[::1]", true},
      {"localhost", true},
      {"LocalHost", true},
      {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},
      {"::", false},
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"", false},
      {"example.com", false},
      {"127.0.0.1.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
}

TEST(Address, OriginMustBeThisServerReachedByAddress) {
  struct Case {
    const char* origin;
    const char* host;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:5810", "127.0.0.1:5810", true},
      {"http://localhost:5810", "localhost:5810", true},
      {"http://LOCALHOST:5810", "localhost:5810", true},
      {"http://[::1]:5810", "[::1]:5810", true},
      {"http://10.1.2.3:5810", "10.1.2.3:5810", true},
      {"http://evil.example:5810", "127.0.0.1:5810", false},
      {"http://127.0.0.1:5811", "127.0.0.1:5810", false},
      {"http://127.0.0.1", "127.0.0.1:5810", false},
      {"https://127.0.0.1:5810", "127.0.0.1:5810", false},
      {"http://127.0.0.1:5810/", "127.0.0.1:5810", false},
      {"null", "127.0.0.1:5810", false},
      {"", "127.0.0.1:5810", false},
      // A page that rebinds its own name to this machine agrees with Host.
      {"http://rebind.example:5810", "rebind.example:5810", false},
      // The right Host, but another port than the one served.
      {"http://127.0.0.1:9999", "127.0.0.1:9999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOriginAllowed(c.origin, c.host, 5810), c.allowed) << c.origin;
}

TEST(Address, EveryFormOfAServerUrlMeansItsEndpoint) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* target;
    const char* hostHeader;
  } cases[] = {
      {"ws://127.0.0.1:5810/zelto", "127.0.0.1", 5810, "/zelto", "127.0.0.1:5810"},
      {"ws://127.0.0.1:5810", "127.0.0.1", 5810, "/zelto", "127.0.0.1:5810"},
      {"ws://127.0.0.1:5810/", "127.0.0.1", 5810, "/zelto", "127.0.0.1:5810"},
      {"WS://h:1/zelto?x=1", "h", 1, "/zelto?x=1", "h:1"},
      {"ws://h:1?x=1", "h", 1, "/zelto?x=1", "h:1"},
      // The page's URL as the host prints it, or copied from the browser.
      {"http://127.0.0.1:5810/", "127.0.0.1", 5810, "/zelto", "127.0.0.1:5810"},
      {"http://127.0.0.1:5810/index.html#token=a/b", "127.0.0.1", 5810, "/zelto", "127.0.0.1:5810"},
      {"http://localhost", "localhost", 80, "/zelto", "localhost"},
      {"127.0.0.1:5810", "127.0.0.1", 5810, "/zelto", "127.0.0.1:5810"},
      {"localhost", "localhost", 5810, "/zelto", "localhost:5810"},
      {"[::1]:9", "::1", 9, "/zelto", "[::1]:9"},
      {"[::1]", "::1", 5810, "/zelto", "[::1]:5810"},
      {"ws://[::1]:80", "::1", 80, "/zelto", "[::1]:80"},
      // A wrong path is kept, so that the server's refusal can be reported.
      {"ws://h:1/other", "h", 1, "/other", "h:1"},
      {"h:1/zelto#frag", "h", 1, "/zelto", "h:1"},
      // A number alone is a port on this machine, never a host.
      {"5810", "127.0.0.1", 5810, "/zelto", "127.0.0.1:5810"},
      {"9/zelto", "127.0.0.1", 9, "/zelto", "127.0.0.1:9"},
      {"65535", "127.0.0.1", 65535, "/zelto", "127.0.0.1:65535"},
      {"10.1.2.3:80", "10.1.2.3", 80, "/zelto", "10.1.2.3:80"},
      {"ws://0.0.0.0:5810", "0.0.0.0", 5810, "/zelto", "0.0.0.0:5810"},
      {"1e3.example:1", "1e3.example", 1, "/zelto", "1e3.example:1"},
  };
  for (const Case& c : cases) {
    std::string why;
    auto u = ParseServerUrl(c.url, &why);
    // A fatal check, because the result is dereferenced below; the parser's reason is printed with
    // the URL.
    ASSERT_TRUE(u) << c.url << ": " << why;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->hostHeader, c.hostHeader) << c.url;
  }
  for (const char* bad : {"wss://h/zelto", "https://h/", "ftp://h/", "ws://", "ws://h:99999/", "ws://h:x/",
                          "ws://[::1/", "", ":5810", "h:0",
                          // Numbers the resolver would take for another machine's address.
                          "0", "65536", "99999999", "ws://5810", "http://5810/", "5810:5810", "1.2",
                          "1.2:5810", "ws://127.1/", "1.2.3.4.5", "256.1.1.1", "0127.0.0.1:1", "127.0.0.1.:1",
                          "0x7f000001:1", "0x7f.1", "[5810]", "[127.0.0.1]:1"}) {
    std::string why;
    EXPECT_FALSE(ParseServerUrl(bad, &why)) << bad;
    // Every refusal has to give a reason, as the caller has nothing else to report.
    EXPECT_FALSE(why.empty()) << bad;
  }
}

TEST(Address, ListenAddressesNameAHostAndAnyPort) {
  struct Case {
    const char* text;
    const char* address;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:5810", "127.0.0.1", 5810},
      {"0.0.0.0:0", "0.0.0.0", 0},  // 0 picks a free port
      {":9", "127.0.0.1", 9},
      {"[::1]:65535", "::1", 65535},
      {"::1:80", "::1", 80},  // a bare IPv6 address: the port follows the last colon
      {"localhost:1", "localhost", 1},
  };
  for (const Case& c : cases) {
    std::string address;
    // Starts at 1, so the row that expects 0 passes only if the parser really stored the port.
    uint16_t port = 1;
    ASSERT_TRUE(ParseListenAddress(c.text, &address, &port)) << c.text;
    EXPECT_EQ(address, c.address) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "h:65536", "h:123456", "h:x", "h:-1", "[::1]",
                          "[::1]x:1", "[::1:1", "nonsense"}) {
    // These marker values show that a refused text leaves both outputs untouched, even when its
    // host part could be read, as in "h:65536". A caller can therefore keep its defaults in them.
    std::string address = "kept";
    uint16_t port = 7;
    EXPECT_FALSE(ParseListenAddress(bad, &address, &port)) << bad;
    EXPECT_EQ(address, "kept") << bad;
    EXPECT_EQ(port, 7) << bad;
  }
}

}  // namespace
}  // namespace zelto::net
