// Helpers of the provider tests: running one awaitable to its end, a small
// 16 kHz WAV, and an access pointed at the fake server.
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "providers/http.hpp"
#include "testing/fake_provider_server.hpp"

namespace talvio::test {

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&out, task = std::move(task)]() mutable -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

// A complete 16 kHz mono 16-bit PCM WAV file of `samples` samples.
inline std::string make_wav(std::uint32_t samples, std::uint32_t rate = 16000, std::uint16_t channels = 1) {
  std::string w;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](std::uint16_t v) {
    w.push_back(static_cast<char>(v & 0xFF));
    w.push_back(static_cast<char>(v >> 8));
  };
  const std::uint32_t data = samples * 2u * channels;
  w += "RIFF";
  u32(36 + data);
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * 2u * channels);
  u16(static_cast<std::uint16_t>(2 * channels));
  u16(16);
  w += "data";
  u32(data);
  for (std::uint32_t i = 0; i < samples * channels; ++i) u16(static_cast<std::uint16_t>((i * 37) & 0x7FFF));
  return w;
}

// An access whose every base address is on the fake server.
inline ProviderAccess access_to(const testing::FakeProviderServer& server) {
  auto built = build_http_client(server.urls());
  return std::move(built).value();
}

}  // namespace talvio::test
