// The WebSocket client against the fake server's scripted WebSocket: the
// exact opening request, refused and broken openings, time limits, and the
// frames both ways.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "providers/websocket.hpp"
#include "support.hpp"
#include "testing/scoped_env.hpp"
#include "testing/tls_front.hpp"
#include "testing/update_fixtures.hpp"

namespace talvio {
namespace {

using namespace std::chrono_literals;
using testing::FakeFrame;
using testing::FakeProviderServer;
using testing::FakeReply;
using testing::FakeWebSocket;
using Kind = ProviderError::Kind;
using test::run_sync;

// Sent as the bearer key by default, and also planted in a refusal body below to check that it
// does not reach the error text.
constexpr const char* kKey = "sk-secret-123";
constexpr const char* kPath = "/v1/socket";

// `path` is appended as it stands, so a caller can add a query to the result. The literal IPv4
// address keeps name lookup out of the tests that use this.
std::string ws_url(const FakeProviderServer& server, const std::string& path = kPath) {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + path;
}

// Opens the connection and lets it go at once (an open socket keeps reading,
// so it must be released before the test's run can end).
Result<Unit, ProviderError> connect(std::string url, std::string key = kKey, WebSocketOptions options = {}) {
  // The closure and the parameters it refers to stay in this frame until run_sync returns, which
  // is what lets the coroutine use them by reference.
  auto run = [&]() -> boost::asio::awaitable<Result<Unit, ProviderError>> {
    auto opened = co_await connect_websocket(url, key, options);
    if (!opened.ok()) co_return err(opened.error());
    // Only a Unit leaves the coroutine. The opened connection is a local of it and goes when the
    // coroutine ends, which lets the io_context in run_sync run out of work.
    co_return Unit{};
  };
  return run_sync(run());
}

// Opens the same address twice and compares the recorded requests: the first is checked header by
// header, the second serves only to show that the key differs.
TEST(WebSocketOpening, SendsExactlyTheSixHeadersInOrderWithAFreshKeyEachTime) {
  FakeProviderServer server;
  // The script stays with the connection until the client lets go, so the server is not the side
  // that ends it first.
  server.on_websocket(kPath, [](FakeWebSocket& peer) { peer.wait_ended(30s); });
  for (int i = 0; i < 2; ++i) {
    auto opened = connect(ws_url(server) + "?model=m1");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
  }
  // Requests are looked up by path alone: both are found here although their targets carry a
  // query.
  auto requests = server.requests_to("GET", kPath);
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests[0];
  EXPECT_EQ(r.target, "/v1/socket?model=m1");
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  // Comparing the whole list of names fixes their order and spelling and also fails on an
  // additional header, which separate lookups by name would miss.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                             "Sec-WebSocket-Key", "authorization"}));
  EXPECT_EQ(r.headers[0].value, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r.headers[1].value, "Upgrade");
  EXPECT_EQ(r.headers[2].value, "websocket");
  EXPECT_EQ(r.headers[3].value, "13");
  // The key is 16 random bytes in Base64: 16 bytes make six groups of up to three, and each group
  // gives four characters, so 24 with padding.
  EXPECT_EQ(r.headers[4].value.size(), 24u);
  EXPECT_EQ(r.headers[5].value, std::string("Bearer ") + kKey);
  EXPECT_NE(requests[0].header("Sec-WebSocket-Key"), requests[1].header("Sec-WebSocket-Key"));
}

// The part before the @ must be cut from the Host value while the port stays, as it is not the
// default one for ws.
TEST(WebSocketOpening, HostHeaderLeavesOutUserInformation) {
  FakeProviderServer server;
  server.on_websocket(kPath, [](FakeWebSocket& peer) { peer.wait_ended(30s); });
  auto opened = connect("ws://user:pw@127.0.0.1:" + std::to_string(server.port()) + kPath);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(server.requests_to("GET", kPath).at(0).header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

// The path is given a plain HTTP reply instead of a WebSocket script, so the opening gets a status
// other than 101 and has to turn status and body into an error.
TEST(WebSocketOpening, RefusedUpgradeIsClassifiedLikeAnHttpsAnswer) {
  struct Case {
    std::uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {401, ""},
      {429, ""},
      {403, std::string(R"({"error":{"message":"key )") + kKey + R"( lacks access"}})"},
      {500, "down for maintenance"},
  };
  for (const auto& c : cases) {
    FakeProviderServer server;
    server.on("GET", kPath, FakeReply::json(c.body, c.status));
    auto opened = connect(ws_url(server));
    ASSERT_FALSE(opened.ok()) << c.status;
    // The expected error comes from the shared classifier, so this holds the opening to the same
    // result for the same status and body without repeating its texts here.
    EXPECT_EQ(opened.error(), classify_provider_failure(c.status, c.body, kKey)) << c.status;
    // This matters for the 403 case, whose body quotes the key: the classifier has to remove it,
    // and the equality above would not notice if it did not.
    EXPECT_EQ(opened.error().text.find(kKey), std::string::npos);
  }
  // The loop only compares with the classifier's own result. These two name the kind outright, so
  // a change in the classifier itself shows up here. The second reply has to replace the first on
  // the same path.
  FakeProviderServer server;
  server.on("GET", kPath, FakeReply::json("", 401));
  EXPECT_EQ(connect(ws_url(server)).error().kind, Kind::InvalidKey);
  server.on("GET", kPath, FakeReply::json("", 429));
  EXPECT_EQ(connect(ws_url(server)).error().kind, Kind::RateLimited);
}

TEST(WebSocketOpening, KeyThatCannotBeAHeaderValueFailsBeforeAnyConnection) {
  FakeProviderServer server;
  server.on_websocket(kPath, [](FakeWebSocket& peer) { peer.wait_ended(30s); });
  // The key with a zero byte is built with its length of 4, since a plain literal would end at the
  // zero and become the valid key "sk".
  for (const std::string& key : std::vector<std::string>{"sk\nline", "sk\rx", std::string("sk\0x", 4), "sk\x7f"}) {
    EXPECT_EQ(connect(ws_url(server), key).error(), ProviderError::invalid_key());
  }
  // No TCP connection at all, not merely no request. This has to be read before the next opening,
  // which does connect.
  EXPECT_EQ(server.connection_count(), 0u);
  // Tab is the control character that a header value may contain, so this key must pass and arrive
  // unchanged.
  auto tabbed = connect(ws_url(server), "sk\tkey");
  ASSERT_TRUE(tabbed.ok());
  EXPECT_EQ(server.requests_to("GET", kPath).at(0).header("authorization"), "Bearer sk\tkey");
}

// The first group expects a whole error text, the second only its prefix, which leaves the detail
// after "HTTP format error: " free to change.
TEST(WebSocketOpening, BadAddressesGiveTheClientsTexts) {
  struct Case {
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {"https://127.0.0.1:1/v1", "URL error: URL scheme not supported"},
      {"ws:///path", "URL error: No host name in the URL"},
      {"ws://user@/path", "URL error: URL contains empty host name"},
      {"ws://user@:80/path", "URL error: URL contains empty host name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect(c.url).error(), ProviderError::network(c.text)) << c.url;
  }
  // These fail while the address is being parsed: the first has no scheme, the second a port above
  // 65535, the third a space in the host.
  for (std::string url : {"no scheme here", "ws://127.0.0.1:99999/x", "ws://exa mple/"}) {
    auto failed = connect(url);
    ASSERT_EQ(failed.error().kind, Kind::Network) << url;
    EXPECT_TRUE(failed.error().text.starts_with("HTTP format error: ")) << failed.error().text;
  }
}

// Checks the address splitting by itself, with no connection made. The port comes from the scheme
// when the address names none: 80 for ws, 443 for wss.
TEST(WebSocketOpening, TargetDefaultsPortsAndPath) {
  auto plain = websocket_target("ws://example.org");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->port, 80);
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->target, "/");
  // A port that the address does not name stays out of the authority, even though `port` has been
  // filled in with 80.
  EXPECT_EQ(plain->authority, "example.org");
  auto secure = websocket_target("wss://api.example.org/v1/x?model=a#frag");
  ASSERT_TRUE(secure.ok());
  EXPECT_EQ(secure->port, 443);
  EXPECT_TRUE(secure->tls);
  // The query belongs to the request target, the fragment does not: "#frag" is dropped.
  EXPECT_EQ(secure->target, "/v1/x?model=a");
  auto v6 = websocket_target("ws://[::1]:8080?q");
  ASSERT_TRUE(v6.ok());
  // The host loses its brackets, as an address to connect to has none, while the authority keeps
  // them to set the address apart from the port.
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8080);
  EXPECT_EQ(v6->authority, "[::1]:8080");
  // The address goes from the port straight to the query, so the missing path becomes "/" in front
  // of it.
  EXPECT_EQ(v6->target, "/?q");
}

TEST(WebSocketOpening, NetworkFailuresAreNetworkErrors) {
  // A port nobody listens on.
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of this
    // block, so the connection made afterwards finds nobody listening there.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  auto refused = connect("ws://127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_EQ(refused.error().kind, Kind::Network);
  EXPECT_TRUE(refused.error().text.starts_with("IO error: ")) << refused.error().text;

  // Names under .invalid are reserved and never resolve, so this fails at the lookup, before any
  // connect. Both failures share the "IO error: " prefix.
  auto unknown = connect("ws://no-such-host.invalid/");
  ASSERT_EQ(unknown.error().kind, Kind::Network);
  EXPECT_TRUE(unknown.error().text.starts_with("IO error: ")) << unknown.error().text;
}

TEST(WebSocketOpening, LocalhostNameIsResolvedAndTried) {
  FakeProviderServer server;
  server.on_websocket(kPath, [](FakeWebSocket& peer) { peer.wait_ended(30s); });
  // The name may give ::1 first, where nothing listens; the next address is
  // tried.
  auto opened = connect("ws://localhost:" + std::to_string(server.port()) + kPath);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // The Host value keeps the name as written in the address, not the IP address the connection
  // ended up using.
  EXPECT_EQ(server.requests_to("GET", kPath).at(0).header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST(WebSocketOpening, SilentServerRunsOutTheLimit) {
  // A listening socket that never answers: the connection is accepted by the
  // system and nothing more happens.
  boost::asio::io_context io;
  // No accept is started and `io` is never run: the system completes TCP connections to a
  // listening socket by itself, so the client gets as far as waiting for the answer to its
  // request.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  WebSocketOptions options;
  options.connect_timeout = 200ms;
  auto opened = connect("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/", kKey, options);
  // The limit therefore has to cover the wait for the upgrade answer too, not just the TCP
  // connect, which succeeds here.
  EXPECT_EQ(opened.error(), ProviderError::timeout());
}

TEST(WebSocketOpening, BrokenHandshakesAreProtocolOrTlsErrors) {
  FakeProviderServer server;
  testing::FakeWebSocketOptions wrong;
  // The server agrees to the upgrade but with an accept value that does not match the client's
  // key, which the client must reject although the status is right.
  wrong.wrong_accept = true;
  server.on_websocket(kPath, [](FakeWebSocket& peer) { peer.wait_ended(2s); }, wrong);
  auto mismatched = connect(ws_url(server));
  ASSERT_EQ(mismatched.error().kind, Kind::Network);
  EXPECT_TRUE(mismatched.error().text.starts_with("WebSocket protocol error: ")) << mismatched.error().text;

  // TLS spoken to a plain HTTP server.
  auto tls = connect("wss://127.0.0.1:" + std::to_string(server.port()) + kPath);
  // The port is the same and still speaks plain HTTP, so this attempt breaks in the TLS handshake,
  // before an opening request is sent. The prefix tells it apart from the mismatch above.
  ASSERT_EQ(tls.error().kind, Kind::Network);
  EXPECT_TRUE(tls.error().text.starts_with("TLS error: ")) << tls.error().text;
}

using testing::ScopedEnv;

// The fake server behind TLS, with the roots OpenSSL trusts given by
// SSL_CERT_FILE (the test authority) and SSL_CERT_DIR (an empty folder),
// so the system's own roots play no part.
class SecureOpening : public ::testing::Test {
 protected:
  // Declared before `certs`, which is written into it: members are initialised in order of
  // declaration.
  testing::TempFolder dir;
  test::TestCertificates certs = test::TestCertificates::make(dir);
  FakeProviderServer server;
  // Counts the connections that got through TLS and the upgrade and reached the script. Atomic
  // because the script runs while the test's thread is busy in run_sync.
  std::atomic<int> scripts{0};

  void SetUp() override {
    // Only the empty folder is made here. Each test sets the two variables itself, before its
    // first opening, because the tests differ in where the roots are.
    std::filesystem::create_directory(dir / "no-roots");
    server.on_websocket(kPath, [this](FakeWebSocket& peer) {
      ++scripts;
      if (auto m = peer.receive()) peer.send_text(m->data);
      peer.wait_ended(30s);
    });
  }

  // Opens wss://{host}:{port}{kPath} to a front showing `cert`; sends one
  // message and gives the echo.
  Result<std::string, ProviderError> echo(const std::filesystem::path& cert, const std::string& host,
                                          const std::string& message) {
    // The front is given the same private key whatever `cert` is, so each certificate passed in
    // has to belong to that key.
    testing::TlsFront front(cert, certs.server_key, server.port());
    const std::string url = "wss://" + host + ":" + std::to_string(front.port()) + kPath;
    auto run = [&]() -> boost::asio::awaitable<Result<std::string, ProviderError>> {
      auto opened = co_await connect_websocket(url, kKey);
      if (!opened.ok()) co_return err(opened.error());
      auto ws = opened.value();
      auto sent = co_await ws->send_text(message, 30000ms);
      // Failures after the opening get texts of their own, so a test that expects a "TLS error: "
      // cannot be satisfied by a failed send or a missing echo.
      if (!sent.ok()) co_return err(ProviderError::network("send failed: " + sent.error().text));
      auto back = co_await ws->receive(30000ms);
      if (!back.ok()) co_return err(ProviderError::network("no echo: " + back.error().text));
      co_return back->data;
    };
    auto result = run_sync(run());
    // Copied out before the front is destroyed on return. Each call overwrites it, so a test reads
    // the count of its latest echo.
    handshakes = front.handshakes();
    return result;
  }
  std::size_t handshakes = 0;
};

// Runs the same echo through fronts that differ in certificate and host name. A refusal must come
// from certificate verification, with nothing of the request having reached the server behind the
// front.
TEST_F(SecureOpening, OnlyTheRightCertificateOpensAndTheKeyGoesNowhereElse) {
  ScopedEnv file("SSL_CERT_FILE", certs.ca_cert.string());
  ScopedEnv folder("SSL_CERT_DIR", (dir / "no-roots").string());
  struct Case {
    const char* name;
    std::filesystem::path cert;
    std::string host;
    const char* verify;  // the reason in the TLS error; none when it opens
  };
  const Case cases[] = {
      {"right address", certs.server_cert, "127.0.0.1", nullptr},
      {"right name", certs.server_cert, "localhost", nullptr},
      {"certificate for another host", certs.other_host_cert, "localhost", "hostname mismatch"},
      {"address not in the certificate", certs.name_only_cert, "127.0.0.1", "IP address mismatch"},
      {"unknown authority", certs.self_signed_cert, "127.0.0.1", "self-signed certificate"},
  };
  // Large enough that a client splitting messages would send fragments.
  const std::string message(100000, 'm');
  for (const auto& c : cases) {
    // All cases share one server, so the requests of the case before must go for the counts below
    // to be about this case alone.
    server.clear_requests();
    auto got = echo(c.cert, c.host, message);
    if (!c.verify) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two strings of
      // 100000 characters.
      EXPECT_TRUE(got.value() == message) << c.name << ": " << got->size() << " bytes came back";
      EXPECT_EQ(server.requests_to("GET", kPath).size(), 1u) << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind, Kind::Network) << c.name;
    EXPECT_TRUE(got.error().text.starts_with("TLS error: ")) << c.name << ": " << got.error().text;
    EXPECT_NE(got.error().text.find(c.verify), std::string::npos) << c.name << ": " << got.error().text;
    // The handshake never completed, so no request (and no key) went out.
    EXPECT_EQ(handshakes, 0u) << c.name;
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
  // Two of the five cases open, so the script has run twice. The faults then cover the frames of
  // both, including the long message.
  EXPECT_EQ(scripts.load(), 2);
  EXPECT_EQ(server.websocket_faults(), std::vector<std::string>{});
}

// A root in a hashed certificate folder, as OpenSSL's c_rehash leaves it.
void put_hashed(const std::filesystem::path& ca, const std::filesystem::path& folder) {
  // The ASSERT checks below require a function returning void, and a failing one leaves only this
  // function: the calling test runs on.
  std::filesystem::create_directories(folder);
  FILE* in = std::fopen(ca.c_str(), "r");
  ASSERT_NE(in, nullptr);
  X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
  // Closed before the result is checked, so that a certificate that does not parse leaves no open
  // file behind.
  std::fclose(in);
  ASSERT_NE(cert, nullptr);
  char name[32];
  // OpenSSL finds a root in such a folder by file name: the hash of its subject in eight hex
  // digits, then a number that tells equal hashes apart. A hash of 0x1a2b3c gives "001a2b3c.0".
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  // copy_file throws when the target exists, so the same root can be put into a folder only once.
  std::filesystem::copy_file(ca, folder / name);
}

TEST_F(SecureOpening, RootsOnlyInACertificateFolderCountAndNoRootsAtAllFail) {
  // The file named here does not exist, so whatever roots are found must come from the folder. It
  // stays set for both halves of the test.
  ScopedEnv file("SSL_CERT_FILE", (dir / "missing.pem").string());
  put_hashed(certs.ca_cert, dir / "hashed");
  {
    ScopedEnv folder("SSL_CERT_DIR", (dir / "hashed").string());
    auto got = echo(certs.server_cert, "127.0.0.1", "hello");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), "hello");
  }
  server.clear_requests();
  ScopedEnv folder("SSL_CERT_DIR", (dir / "no-roots").string());
  auto none = echo(certs.server_cert, "127.0.0.1", "hello");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, Kind::Network);
  // With no roots the opening fails before any handshake, so it is an IO error and not a TLS one.
  // What stands in the brackets is left open.
  EXPECT_TRUE(none.error().text.starts_with("IO error: no native root CA certificates found (errors: "))
      << none.error().text;
  EXPECT_EQ(handshakes, 0u);
  EXPECT_TRUE(server.requests().empty());
}

// The script sends everything at once and the client reads one frame per receive, so the test also
// fixes the order of arrival and that a ping is handed to the caller.
TEST(WebSocketConnection, ReceivesEveryKindOfFrameThenEnded) {
  FakeProviderServer server;
  server.on_websocket(kPath, [](FakeWebSocket& peer) {
    peer.send_text(R"({"type":"hello"})");
    peer.send_ping("p");
    peer.send_binary(std::string("\x01\x02", 2));
    peer.send_close(4000, "going away now");
    peer.wait_ended(30s);
  });
  auto run = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto opened = co_await connect_websocket(ws_url(server), kKey);
    if (!opened.ok()) co_return seen;
    auto ws = opened.value();
    // Four frames and the end make five waits. The bound keeps the test finite if the end is not
    // reported.
    for (int i = 0; i < 5; ++i) {
      auto got = co_await ws->receive(30000ms);
      if (!got.ok()) {
        seen.push_back(got.error().kind == WebSocketFailure::Kind::Ended ? "ended" : "failure " + got.error().text);
        break;
      }
      // Indexed by the numeric value of the message kind, so the names must stand in the order in
      // which the enum declares its values.
      const char* kinds[] = {"text", "binary", "ping", "pong", "close"};
      seen.push_back(std::string(kinds[static_cast<int>(got->kind)]) + ":" + got->data);
    }
    co_return seen;
  };
  auto task = run();
  // The binary entry is "binary:" with 7 characters plus the 2 bytes of data, hence the length 9.
  // The close entry shows the reason only; its code 4000 is not checked here.
  EXPECT_EQ(run_sync(std::move(task)),
            (std::vector<std::string>{R"(text:{"type":"hello"})", "ping:p", std::string("binary:\x01\x02", 9),
                                      "close:going away now", "ended"}));
}

TEST(WebSocketConnection, WaitThatTimesOutLosesNothing) {
  FakeProviderServer server;
  // Holds the server's message back until the first wait has run out, so the timeout does not
  // depend on how fast the two sides are.
  std::atomic<bool> go{false};
  server.on_websocket(kPath, [&](FakeWebSocket& peer) {
    while (!go) peer.pause(10ms);
    peer.send_text("late");
    peer.wait_ended(30s);
  });
  auto run = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto ws = (co_await connect_websocket(ws_url(server), kKey)).value();
    auto first = co_await ws->receive(50ms);
    seen.push_back(!first.ok() && first.error().kind == WebSocketFailure::Kind::Timeout ? "timeout" : "other");
    go = true;
    // Same connection, second wait: running out of time must neither close the connection nor
    // swallow the frame that arrives afterwards.
    auto second = co_await ws->receive(30000ms);
    seen.push_back(second.ok() ? second->data : "failed");
    co_return seen;
  };
  auto task = run();
  EXPECT_EQ(run_sync(std::move(task)), (std::vector<std::string>{"timeout", "late"}));
}

TEST(WebSocketConnection, SendsLargeTextAndClosesWithOrWithoutReason) {
  for (std::string reason : {"", "finished"}) {
    std::vector<FakeFrame> got;
    std::vector<std::string> faults;
    // Guards `got` and `faults`, which the server's script fills in while the test's thread runs
    // the client.
    std::mutex mutex;
    FakeProviderServer server;
    server.on_websocket(kPath, [&](FakeWebSocket& peer) {
      auto text = peer.receive();
      auto close = peer.receive();
      std::lock_guard lock(mutex);
      if (text) got.push_back(*text);
      if (close) got.push_back(*close);
      faults = peer.faults();
    });
    const std::string big(300000, 'a');
    auto run = [&]() -> boost::asio::awaitable<bool> {
      auto ws = (co_await connect_websocket(ws_url(server), kKey)).value();
      auto sent = co_await ws->send_text(big, 30000ms);
      co_await ws->close(reason);
      // The closing handshake ends the connection for the reader too.
      auto after = co_await ws->receive(30000ms);
      // Either outcome counts as the end for the reader: the peer's close frame handed over as a
      // message, or a failure because the connection is already over.
      co_return sent.ok() && (!after.ok() || after->kind == WebSocketMessage::Kind::Close);
    };
    auto task = run();
    EXPECT_TRUE(run_sync(std::move(task)));
    // The script records the close after it has answered it.
    ASSERT_TRUE(server.wait_websockets_ended(1));
    // Taken only after the wait for the script to end. The script needs this mutex to finish, so
    // waiting with it held would block both.
    std::lock_guard lock(mutex);
    // One frame with FIN set carried the whole message.
    EXPECT_EQ(faults, std::vector<std::string>{});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, FakeFrame::Kind::Text);
    EXPECT_EQ(got[0].data, big);
    EXPECT_EQ(got[1].kind, FakeFrame::Kind::Close);
    // A close frame carries a reason only behind a status code. An empty reason therefore sends a
    // frame with no code at all, any other goes out with 1000, the code for a normal end.
    if (reason.empty()) {
      EXPECT_FALSE(got[1].code.has_value());
    } else {
      EXPECT_EQ(got[1].code, std::optional<std::uint16_t>(1000));
      EXPECT_EQ(got[1].data, reason);
    }
  }
}

TEST(WebSocketConnection, DropEndsTheConnectionWithoutACloseFrameAndWaitsEnd) {
  std::atomic<bool> ended{false};
  std::atomic<bool> saw_close{false};
  FakeProviderServer server;
  server.on_websocket(kPath, [&](FakeWebSocket& peer) {
    ended = peer.wait_ended(30s);
    // Looks through all frames the peer received once the connection has ended, so a close frame
    // sent just before the end would be seen as well.
    for (const auto& f : peer.frames()) saw_close = saw_close || f.kind == FakeFrame::Kind::Close;
  });
  auto run = [&]() -> boost::asio::awaitable<bool> {
    auto ws = (co_await connect_websocket(ws_url(server), kKey)).value();
    ws->drop();
    // A receive after the local drop must report the end by itself. A wait that ran out after 30
    // seconds would give the kind Timeout and fail the test.
    auto got = co_await ws->receive(30000ms);
    co_return !got.ok() && got.error().kind == WebSocketFailure::Kind::Ended;
  };
  auto task = run();
  EXPECT_TRUE(run_sync(std::move(task)));
  // The script sets both flags only after its own wait, so they must not be read until the server
  // reports the connection ended.
  ASSERT_TRUE(server.wait_websockets_ended(1));
  EXPECT_TRUE(ended);
  EXPECT_FALSE(saw_close);
}

TEST(WebSocketConnection, PeerDroppingIsTheEndOfTheStream) {
  FakeProviderServer server;
  server.on_websocket(kPath, [](FakeWebSocket& peer) { peer.drop(); });
  auto run = [&]() -> boost::asio::awaitable<WebSocketFailure> {
    auto ws = (co_await connect_websocket(ws_url(server), kKey)).value();
    auto got = co_await ws->receive(30000ms);
    // A message here would be wrong, so it is turned into a failure of another kind, which the
    // comparison with Ended then rejects.
    co_return got.ok() ? WebSocketFailure{WebSocketFailure::Kind::Transport, "a message"} : got.error();
  };
  auto task = run();
  EXPECT_EQ(run_sync(std::move(task)).kind, WebSocketFailure::Kind::Ended);
}

// A text frame must be UTF-8: one that is not ends the connection (closed
// with 1007, as the protocol asks), and is said as a message from the
// service that cannot be read, not as a service that cannot be reached.
TEST(WebSocketConnection, ATextFrameThatIsNotUtf8IsUnreadable) {
  std::vector<FakeFrame> answered;
  std::mutex mutex;
  FakeProviderServer server;
  server.on_websocket(kPath, [&](FakeWebSocket& peer) {
    // 0x80 is a continuation byte with no lead byte before it, which makes the text invalid UTF-8
    // although the JSON around it is well formed.
    peer.send_text("{\"text\":\"a\x80\"}");
    // Reads until receive gives nothing more, so `answered` holds whatever the client sent and the
    // size check below also rules out frames besides the close.
    while (auto f = peer.receive()) {
      std::lock_guard lock(mutex);
      answered.push_back(*f);
    }
  });
  auto run = [&]() -> boost::asio::awaitable<WebSocketFailure> {
    auto ws = (co_await connect_websocket(ws_url(server), kKey)).value();
    auto got = co_await ws->receive(30000ms);
    co_return got.ok() ? WebSocketFailure{WebSocketFailure::Kind::Transport, "a message"} : got.error();
  };
  auto task = run();
  // Compared as a whole, kind and text, so neither Ended nor a transport failure passes, even
  // though the client closes the connection over it.
  const WebSocketFailure unreadable{WebSocketFailure::Kind::Unreadable,
                                    "a text message from the service is not valid UTF-8"};
  EXPECT_EQ(run_sync(std::move(task)), unreadable);
  ASSERT_TRUE(server.wait_websockets_ended(1));
  std::lock_guard lock(mutex);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].kind, FakeFrame::Kind::Close);
  EXPECT_EQ(answered[0].code, std::optional<std::uint16_t>(1007));
}

}  // namespace
}  // namespace talvio
