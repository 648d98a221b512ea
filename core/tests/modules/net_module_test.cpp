// The HTTP libraries (libcurl, and through it a second TLS library and some
// twenty more) are mapped, and curl set up, only by the client's first
// request or its prepare(), not when the client is made.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "providers/http.hpp"
#include "providers/http_transfers.hpp"
#include "mapped.hpp"

namespace {

using talvio::test_support::mapped;

TEST(NetModule, LoadsTheHttpLibrariesWhenPreparedOrAskedOnly) {
  auto client = talvio::HttpClient::create();
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_FALSE(mapped("libcurl")) << "HTTP libraries mapped before any request";
  EXPECT_FALSE(mapped(talvio::kNetModuleFile));

  (*client)->prepare();
  EXPECT_TRUE(mapped(talvio::kNetModuleFile));
  EXPECT_TRUE(mapped("libcurl"));

  // The prepared client sends as usual. Nothing listens on port 1.
  talvio::HttpRequest request;
  request.url = "http://127.0.0.1:1/";
  std::optional<talvio::Result<talvio::HttpResponse, talvio::HttpFailure>> outcome;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { outcome = co_await (*client)->perform(std::move(request)); },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().kind, talvio::HttpFailure::Kind::Transport) << outcome->error().text;
  std::string why;
  EXPECT_NE(talvio::net_module(&why), nullptr) << why;
}

}  // namespace
