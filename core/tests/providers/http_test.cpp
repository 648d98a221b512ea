// Provider HTTP access: failure classification, the shown message, and the
// client's behaviour against a local server.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "providers/http.hpp"
#include "support.hpp"

namespace talvio {
namespace {

using testing::FakeProviderServer;
using testing::FakeReply;
using Kind = ProviderError::Kind;

// The key handed to the calls as the text to hide. Its 13 characters matter in the cutting test
// below, where its place across character 300 is worked out from that length, and its "sk-" start
// lets a leaked piece be searched for.
constexpr const char* kKey = "sk-secret-123";

// One row of the rule table: a status and a raw body go in, and a complete ProviderError is
// expected, so a right kind with a wrong text also fails.
struct ClassifyCase {
  const char* name;
  std::uint16_t status;
  std::string body;
  ProviderError expected;
};

// The rows with two signals fix which rule wins. On 401 a quota text beats a permission code, on
// 403 and 429 the status beats the word "overloaded", and on 400 that word beats the invalid-key
// text.
TEST(ClassifyProviderFailure, FollowsTheStatusRulesInOrder) {
  const std::string openai_401 = R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})";
  // The 501 rows show the fallback: 501 is not overloaded by its number, so "not here" gives
  // api(501), while a body with "OVERLOADED" is matched despite its capitals. The invalid-key text
  // on 400 is matched by exact case, so "api key not valid" stays a plain api(400).
  const ClassifyCase cases[] = {
      {"401 plain", 401, openai_401, ProviderError::invalid_key()},
      {"401 permissions", 401, R"({"error":{"message":"no scope","code":"missing_permissions"}})",
       ProviderError::forbidden("no scope")},
      {"401 quota wins over permissions", 401, R"({"message":"quota_exceeded missing_permissions"})",
       ProviderError::quota("quota_exceeded missing_permissions")},
      {"403", 403, R"({"message":"region"})", ProviderError::forbidden("region")},
      {"403 with overloaded", 403, "Overloaded", ProviderError::forbidden("Overloaded")},
      {"429 quota", 429, R"({"error":{"message":"pay up","type":"insufficient_quota"}})",
       ProviderError::quota("pay up")},
      {"429 busy", 429, R"({"error":{"message":"slow down"}})", ProviderError::rate_limited()},
      {"429 busy overloaded", 429, "overloaded", ProviderError::rate_limited()},
      {"500", 500, "boom", ProviderError::overloaded("boom")},
      {"502", 502, "", ProviderError::overloaded("")},
      {"503", 503, R"({"message":"later"})", ProviderError::overloaded("later")},
      {"504", 504, " gateway ", ProviderError::overloaded("gateway")},
      {"529", 529, R"({"error":{"message":"Overloaded"}})", ProviderError::overloaded("Overloaded")},
      {"501 plain", 501, "not here", ProviderError::api(501, "not here")},
      {"501 overloaded", 501, "We are OVERLOADED", ProviderError::overloaded("We are OVERLOADED")},
      {"400 key not valid", 400, R"({"error":{"message":"API key not valid. Please pass a valid API key."}})",
       ProviderError::invalid_key()},
      {"400 API_KEY_INVALID", 400, R"({"error":{"status":"INVALID_ARGUMENT","reason":"API_KEY_INVALID"}})",
       ProviderError::invalid_key()},
      {"400 small letters", 400, "api key not valid", ProviderError::api(400, "api key not valid")},
      {"400 overloaded beats key", 400, "API key not valid, Overloaded",
       ProviderError::overloaded("API key not valid, Overloaded")},
      {"404 message", 404, R"({"message":"no such model"})", ProviderError::api(404, "no such model")},
      {"422 with key rule only for 400", 422, "API_KEY_INVALID", ProviderError::api(422, "API_KEY_INVALID")},
  };
  for (const auto& c : cases) {
    // Names the row in a failure report. The check is an EXPECT, so one wrong row does not hide
    // the results of those after it.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_provider_failure(c.status, c.body, kKey), c.expected);
  }
}

TEST(ClassifyProviderFailure, ShowsTheExactTexts) {
  // A rejected key and a busy provider have fixed texts: neither "Incorrect API key" nor "x" from
  // the bodies appears. Other failures, like the 404, show the status and the provider's words.
  EXPECT_EQ(classify_provider_failure(401, R"({"error":{"message":"Incorrect API key"}})", kKey).message(),
            "the API key was rejected");
  EXPECT_EQ(classify_provider_failure(404, R"({"message":"gone"})", kKey).message(), "the provider answered 404: gone");
  EXPECT_EQ(classify_provider_failure(429, "x", kKey).message(), "the provider is busy, try again later");
}

// A place in the JSON counts only if it holds a string. With {"error":{"code":5},"message":"b"}
// there is no error.message, so the search moves on to message and gives "b".
TEST(ProviderErrorMessage, TakesTheFirstStringPointer) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // Trimming belongs to the whole-body fallback alone: a string found in the JSON keeps its
  // spaces, while an unmatched body loses the white space around it. An empty string is a hit too,
  // so it ends the search instead of letting "x" through.
  const Case cases[] = {
      {"error.message first", R"({"message":"b","error":{"message":"a"}})", "a"},
      {"message", R"({"error":{"code":5},"message":"b"})", "b"},
      {"detail.message", R"({"detail":{"message":"c"}})", "c"},
      {"detail string", R"({"detail":"d"})", "d"},
      {"empty string counts", R"({"error":{"message":""},"message":"x"})", ""},
      {"string not trimmed", R"({"message":"  spaced  "})", "  spaced  "},
      {"detail list: whole body", "  {\"detail\":[{\"msg\":\"bad\"}]}\n", R"({"detail":[{"msg":"bad"}]})"},
      {"error is a string: whole body", R"({"error":"flat"})", R"({"error":"flat"})"},
      {"not JSON: trimmed", "\n  <html>Bad Gateway</html>  ", "<html>Bad Gateway</html>"},
      {"JSON array", R"(["message"])", R"(["message"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(provider_error_message(c.body, kKey), c.expected);
  }
}

TEST(ProviderErrorMessage, RedactsTheKeyBeforeCuttingTo300Scalars) {
  // 1,000 characters, two bytes each: cut by characters, not bytes.
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "\xC3\xA9";  // é
  std::string cut = provider_error_message(long_text, kKey);
  // 300 characters of two bytes each make 600 bytes. A cut at 300 bytes would leave 150
  // characters, and with wider characters it could split one in the middle.
  EXPECT_EQ(cut.size(), 600u);

  // The key stands across character 300: it is gone before the cut, so no
  // piece of it shows.
  std::string body = std::string(295, 'a') + kKey + std::string(50, 'b');
  // Redaction first gives 295 + 3 + 50 = 348 characters, and the cut at 300 then keeps two of the
  // b's. In the other order the cut would leave "sk-se", which a search for the whole key no
  // longer finds.
  std::string shown = provider_error_message(body, kKey);
  EXPECT_EQ(shown, std::string(295, 'a') + "***" + std::string(2, 'b'));
  EXPECT_EQ(shown.find("sk-"), std::string::npos);

  // Here the key stands inside an extracted JSON string and appears twice, so both the extraction
  // path and repeated replacement are covered.
  EXPECT_EQ(provider_error_message(R"({"error":{"message":"key sk-secret-123 is wrong, sk-secret-123"}})", kKey),
            "key *** is wrong, ***");
  // Reads the text field itself, which shows that the key is gone from the stored error and not
  // just from the output of message().
  EXPECT_EQ(classify_provider_failure(403, std::string("bad key ") + kKey, kKey).text, "bad key ***");
}

TEST(RedactKey, ReplacesEveryOccurrence) {
  // The text splits as ab, c, ab, c, ab, so three matches are replaced and the letters between
  // them stay.
  EXPECT_EQ(redact_key("abcabcab", "ab"), "***c***c***");
  EXPECT_EQ(redact_key("nothing here", "zz"), "nothing here");
  // An empty key must leave the text alone, since an empty search string matches at every
  // position.
  EXPECT_EQ(redact_key("keep", ""), "keep");
  // A key with a quote or a backslash, echoed as a JSON string.
  EXPECT_EQ(redact_key(R"(bad "sk-a\"b\\c" and sk-a"b\c)", R"(sk-a"b\c)"), R"(bad "***" and ***)");
}

// A megabit is 125,000 bytes and only whole ones count: 124,999 bytes still give the base of 300
// s, 125,000 give 301 s, and 10,000,000 / 125,000 = 80 gives 380 s.
TEST(UploadTimeout, GrowsOneSecondPerMegabit) {
  EXPECT_EQ(upload_timeout(0), std::chrono::seconds(300));
  EXPECT_EQ(upload_timeout(124999), std::chrono::seconds(300));
  EXPECT_EQ(upload_timeout(125000), std::chrono::seconds(301));
  EXPECT_EQ(upload_timeout(10'000'000), std::chrono::seconds(380));
  ProviderTimeouts shortened{.list = Millis(100), .upload_base = Millis(50)};
  // The injected base replaces the 300 s but the growth stays: 250,000 bytes are two megabits, so
  // 50 ms + 2,000 ms = 2,050 ms.
  EXPECT_EQ(shortened.upload_for(250000), Millis(2050));
  // Ties the default of ProviderTimeouts to upload_timeout, so the two cannot drift apart
  // unnoticed.
  EXPECT_EQ(ProviderTimeouts{}.upload_for(125000), std::chrono::seconds(301));
}

// Plain http only where nothing leaves the machine; https anywhere.
TEST(ProviderUrls, PlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example.test/v1", true},  {"HTTPS://api.example.test", true},
      {"http://127.0.0.1:8080/v1", true},     {"http://127.255.3.4/v1", true},
      {"http://localhost:9/v1", true},        {"http://[::1]:9/v1", true},
      {"http://example.test/v1", false},      {"http://128.0.0.1/v1", false},
      {"http://127.0.0.1.example.test/", false}, {"http://127.0.0.1@example.test/", false},
      {"https://user@example.test/", false},  {"http://[::2]/v1", false},
      {"ftp://127.0.0.1/", false},            {"127.0.0.1:9", false},
      {"http://localhost.example.test/", false}, {"http://0x7f.0.0.1/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_provider_url(c.url).ok(), c.allowed) << c.url;
  // Overrides pass through the same rule. One bad field makes the whole result an error, and the
  // message names the field, not the URL.
  auto refused = provider_urls_from_json(default_provider_urls(), R"({"mistral":"http://example.test/v1"})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the field mistral uses plain http to a host that is not this machine");
}

TEST(ProviderUrls, DefaultsCarryTheVersionPaths) {
  ProviderUrls urls = default_provider_urls();
  for (const std::string* url : {&urls.openai, &urls.mistral, &urls.google_speech, &urls.google_tts,
                                 &urls.elevenlabs, &urls.anthropic}) {
    EXPECT_TRUE(url->starts_with("https://")) << *url;
    // Also rules out a trailing slash, which would double up when a path starting with "/" is
    // appended.
    EXPECT_TRUE(url->ends_with("/v1")) << *url;
  }
  EXPECT_TRUE(urls.gemini.ends_with("/v1beta"));
}

TEST(ProviderUrls, EnvironmentOverridesNamedFields) {
  ProviderUrls defaults = default_provider_urls();
  // The first argument is the base: fields named in the JSON replace its values and the others
  // keep theirs, as mistral shows below.
  auto some = provider_urls_from_json(defaults, R"({"openai":"http://127.0.0.1:9/v1","google_tts":"https://x.test/v1"})");
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->openai, "http://127.0.0.1:9/v1");
  EXPECT_EQ(some->google_tts, "https://x.test/v1");
  EXPECT_EQ(some->mistral, defaults.mistral);

  // In order: broken JSON, a root that is not an object, a value that is not a string, an unknown
  // field name, and a string that is not an allowed URL. A misspelt name is an error, so a typing
  // mistake cannot leave the default silently in use.
  for (const char* bad : {"{", "[]", R"({"openai":5})", R"({"opneai":"x"})", R"({"openai":"x"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(provider_urls_from_json(defaults, bad).ok());
  }

  ::setenv("TALVIO_PROVIDER_URLS", "not json", 1);
  // Unlike provider_urls_from_json, the environment reader returns no error: an unusable value
  // yields the defaults unchanged.
  EXPECT_EQ(provider_urls_from_env(defaults), defaults);
  ::setenv("TALVIO_PROVIDER_URLS", R"({"anthropic":"http://127.0.0.1:1/v1","openai":"https://proxy.test/v1"})", 1);
  ::testing::internal::CaptureStderr();
  // The notice is written during this call, so the capture has to start before it. The checks up
  // to unsetenv are EXPECTs, which do not leave the test early and so cannot leave the variable
  // set for later tests in this process.
  EXPECT_EQ(provider_urls_from_env(defaults).anthropic, "http://127.0.0.1:1/v1");
  // The notice gives host and port without the path, and lists openai before anthropic although
  // the JSON names them the other way round.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "talvio: TALVIO_PROVIDER_URLS is in force: openai at proxy.test, anthropic at 127.0.0.1:1\n");
  ::unsetenv("TALVIO_PROVIDER_URLS");
  EXPECT_EQ(provider_urls_from_env(defaults), defaults);
}

// ---- against the fake server ------------------------------------------------

class SendProviderRequest : public ::testing::Test {
 protected:
  // Builds a GET against this fixture's server. Tests that need a POST, other headers or another
  // URL change the returned request before sending it.
  HttpRequest get(std::string path, Millis timeout = Millis(5000)) {
    HttpRequest r;
    r.method = "GET";
    r.url = server.base_url() + path;
    r.headers.push_back({"Authorization", std::string("Bearer ") + kKey});
    r.timeout = timeout;
    return r;
  }
  // Blocks until the coroutine has finished, so the server's records can be read right after it
  // returns. The request is consumed, and kKey goes along as the key to hide.
  Result<HttpResponse, ProviderError> send(HttpRequest r) {
    return test::run_sync(send_provider_request(access, std::move(r), kKey));
  }

  // Must stay declared before access, whose initializer uses it: members are built in declaration
  // order and destroyed in reverse.
  FakeProviderServer server;
  ProviderAccess access = test::access_to(server);
};

TEST_F(SendProviderRequest, SendsOnlyTheUserAgentBesidesOwnHeaders) {
  server.on("GET", "/v1/models", FakeReply::json(R"({"data":[]})"));
  auto r = send(get("/v1/models?x=1"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"data":[]})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  auto seen = server.requests();
  // An ASSERT, because the lines below index seen[0] and would read past the end if nothing had
  // arrived.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/models");
  EXPECT_EQ(seen[0].query, "x=1");
  std::vector<std::string> names;
  for (const auto& h : seen[0].headers) names.push_back(h.name);
  // Compares the complete list in order, so a header the HTTP library adds by itself, such as
  // Accept, fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Authorization"}));
  EXPECT_EQ(seen[0].header("User-Agent"), "Talvio-Desktop/1.0.1");
}

TEST_F(SendProviderRequest, SendsJsonAndMultipartBodies) {
  server.on("POST", "/json", FakeReply::json("{}"));
  server.on("POST", "/form", FakeReply::json("{}"));
  HttpRequest j = get("/json");
  j.method = "POST";
  j.body = RawBody{"application/json", R"({"a":1})"};
  ASSERT_TRUE(send(std::move(j)).ok());
  HttpRequest f = get("/form");
  f.method = "POST";
  // The explicit length 6 keeps the zero byte and the x after it. Built from the literal alone,
  // the string would end after "RIFF" and the test would not cover binary data.
  f.body = Multipart{{FormPart::file("file", std::string("RIFF\0x", 6), "audio.wav", "audio/wav"),
                      FormPart::text("model", "m")}};
  ASSERT_TRUE(send(std::move(f)).ok());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // With "Expect: 100-continue" a client may hold the body back until the server answers, which
  // adds a wait to an upload.
  EXPECT_FALSE(seen[0].header("Expect").has_value());
  ASSERT_EQ(seen[1].parts.size(), 2u);
  EXPECT_EQ(seen[1].parts[0].name, "file");
  EXPECT_EQ(seen[1].parts[0].file_name, "audio.wav");
  EXPECT_EQ(seen[1].parts[0].content_type, "audio/wav");
  EXPECT_EQ(seen[1].parts[0].data, std::string("RIFF\0x", 6));
  EXPECT_EQ(seen[1].parts[1].name, "model");
  EXPECT_EQ(seen[1].parts[1].data, "m");
  EXPECT_FALSE(seen[1].parts[1].content_type.has_value());

  // A large file part arrives whole (it is streamed in many pieces).
  std::string big(1'000'003, '\0');
  // The pattern repeats after 251 bytes, a prime, so pieces of a power-of-two size that are lost
  // or swapped do not line up again and the comparison fails.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  HttpRequest large = get("/form");
  large.method = "POST";
  large.body = Multipart{{FormPart::file("file", big, "audio.wav", "audio/wav")}};
  ASSERT_TRUE(send(std::move(large)).ok());
  auto last = server.requests().back();
  ASSERT_EQ(last.parts.size(), 1u);
  // EXPECT_TRUE on the comparison keeps a failure from printing two strings of a megabyte each.
  EXPECT_TRUE(last.parts[0].data == big);
}

TEST_F(SendProviderRequest, MapsFailedAnswersAndTransportFailures) {
  server.on("GET", "/401", FakeReply::json(R"({"error":{"message":"bad sk-secret-123"}})", 401));
  server.on("GET", "/403", FakeReply::json(R"({"error":{"message":"bad sk-secret-123"}})", 403));
  server.on("GET", "/slow", FakeReply::json("{}").after(Millis(3000)));
  server.on("GET", "/drop", FakeReply::dropped());
  server.on("GET", "/cut-ok", FakeReply::cut_body(200, R"({"text":"a long enough body"})"));
  server.on("GET", "/cut-503", FakeReply::cut_body(503, R"({"message":"a long enough body"})"));
  FakeReply redirect = FakeReply::text("moved", 302);
  // The target is a route that exists. If the client followed the redirect, the result would be
  // invalid_key() and not the 302.
  redirect.headers.push_back({"Location", server.base_url() + "/401"});
  server.on("GET", "/redirect", redirect);
  // In UTF-8 the byte E9 opens a three-byte sequence, but a space follows. Only that byte is
  // replaced, so the space and "down" survive.
  server.on("GET", "/latin1", FakeReply::text("caf\xE9 down", 418));

  EXPECT_EQ(send(get("/401")).error(), ProviderError::invalid_key());
  EXPECT_EQ(send(get("/403")).error(), ProviderError::forbidden("bad ***"));
  // The client gives up after 200 ms, well before the 3,000 ms answer, so the outcome does not
  // hang on fine timing.
  EXPECT_EQ(send(get("/slow", Millis(200))).error(), ProviderError::timeout());
  EXPECT_EQ(send(get("/drop")).error().kind, Kind::Network);
  // A success whose body breaks off failed while reading: Network.
  EXPECT_EQ(send(get("/cut-ok")).error().kind, Kind::Network);
  // A failure whose body breaks off is judged on an empty body.
  EXPECT_EQ(send(get("/cut-503")).error(), ProviderError::overloaded(""));
  // Redirects are not followed.
  EXPECT_EQ(send(get("/redirect")).error(), ProviderError::api(302, "moved"));
  // Invalid UTF-8 in a failed answer becomes U+FFFD.
  EXPECT_EQ(send(get("/latin1")).error(), ProviderError::api(418, "caf\xEF\xBF\xBD down"));
  // No route: the fake answers 404.
  EXPECT_EQ(send(get("/nothing")).error(), ProviderError::api(404, "no route"));
}

TEST_F(SendProviderRequest, RefusedConnectionIsNetworkWithoutTheKey) {
  // A port nobody listens on: bind one, learn its number, close it.
  std::string closed_url;
  {
    FakeProviderServer gone;
    closed_url = gone.base_url() + "/v1/models";
  }
  // Starts from get() so that the request still carries the Authorization header. Without the key
  // in it, the check that no message shows the key would prove nothing.
  HttpRequest r = get("/");
  r.url = closed_url;
  auto e = send(std::move(r)).error();
  EXPECT_EQ(e.kind, Kind::Network);
  EXPECT_FALSE(e.text.empty());
  EXPECT_EQ(e.message().find(kKey), std::string::npos);
}

TEST_F(SendProviderRequest, RefusesHeaderValuesWithLineBreaks) {
  server.on("GET", "/v1/models", FakeReply::json("{}"));
  HttpRequest r = get("/v1/models");
  // Sent as it stands, the CR LF would end the Authorization line and make X-Injected a header of
  // its own.
  r.headers = {{"Authorization", "Bearer abc\r\nX-Injected: 1"}};
  auto e = send(std::move(r)).error();
  EXPECT_EQ(e.kind, Kind::Network);
  // "abc" is not part of kKey, so redaction would not remove it: the error text itself must not
  // quote the refused value.
  EXPECT_EQ(e.text.find("abc"), std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);
}

// Such a key cannot be sent, and waiting to try again would not help.
TEST_F(SendProviderRequest, AKeyWithALineBreakIsAnInvalidKey) {
  server.on("GET", "/v1/models", FakeReply::json("{}"));
  for (const std::string& key : {std::string("sk-a\nb"), std::string("sk-a\r"), std::string("sk\0a", 4)}) {
    HttpRequest r = get("/v1/models");
    r.headers = {{"Authorization", "Bearer " + key}};
    // Calls the client directly because send() passes kKey. Here the key argument holds the
    // control character itself, which gives invalid_key() where the previous test, with an
    // ordinary key argument, gets Network.
    EXPECT_EQ(test::run_sync(send_provider_request(access, std::move(r), key)).error(), ProviderError::invalid_key());
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SendProviderRequest, ReusesTheConnection) {
  server.on("GET", "/v1/models", FakeReply::json("{}"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(get("/v1/models")).ok());
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(SendProviderRequest, ManyRequestsAtOnceFromSeveralTasks) {
  // The 50 ms delay keeps the eight requests open at the same time, so they overlap and do not
  // simply run one after another.
  server.on("GET", "/v1/models", FakeReply::json(R"({"ok":true})").after(Millis(50)));
  boost::asio::io_context io;
  int done = 0;
  for (int i = 0; i < 8; ++i) {
    // The lambda captures the fixture and done by reference. That holds because io.run() below
    // returns only when the spawned coroutines have ended, before these locals go away.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await send_provider_request(access, get("/v1/models"), kKey);
          if (r.ok() && r->body == R"({"ok":true})") ++done;
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(done, 8);
}

TEST_F(SendProviderRequest, ACancelledRequestEndsAndTheClientGoesOn) {
  using namespace boost::asio::experimental::awaitable_operators;
  server.on("GET", "/slow", FakeReply::json("{}").after(Millis(60000)));
  server.on("GET", "/v1/models", FakeReply::json(R"({"data":[]})"));
  boost::asio::io_context io;
  // Stays empty if the coroutine ends by an exception, which detached discards, so the comparison
  // with 1 catches that case too.
  std::optional<std::size_t> winner;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, Millis(100));
        HttpRequest slow = get("/slow", Millis(60000));
        // The operator resumes after one side has finished and the other, cancelled, has ended as
        // well. Index 0 is the request and 1 the timer. Both the server's delay and the request's
        // own limit are 60 s, so only cancellation lets io.run() return early.
        auto first = co_await (send_provider_request(access, std::move(slow), kKey) ||
                               timer.async_wait(boost::asio::use_awaitable));
        winner = first.index();
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(winner, 1u);
  // Uses the same access again, so a cancelled transfer that left the client stuck would show
  // here.
  EXPECT_TRUE(send(get("/v1/models")).ok());
}

}  // namespace
}  // namespace talvio
