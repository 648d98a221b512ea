// Calls one command through the real dispatcher and waits for its single
// answer, with small checks for the three kinds of answer. Shared by the
// command test suites.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "wiring/dispatcher.hpp"

namespace talvio::desktop::test_support {

inline Answer call_command(AppHandle& app, std::string_view name, std::string_view args = "{}") {
  std::promise<Answer> answered;
  auto future = answered.get_future();
  const bool known = dispatch_command(app, name, args, [&answered](Answer a) { answered.set_value(std::move(a)); });
  EXPECT_TRUE(known) << name;
  // An unknown name is never answered; do not wait for it.
  if (!known) return Answer::plain(unknown_command_text(name));
  return future.get();
}

// The success value's JSON text; fails the test on any other answer.
inline std::string ok_text(AppHandle& app, std::string_view name, std::string_view args = "{}") {
  Answer a = call_command(app, name, args);
  EXPECT_EQ(a.kind, Answer::Kind::Ok) << name << ": " << a.body;
  return a.body;
}

// The CommandError object of a failed command.
inline nlohmann::json error_object(AppHandle& app, std::string_view name, std::string_view args = "{}") {
  Answer a = call_command(app, name, args);
  EXPECT_EQ(a.kind, Answer::Kind::Error) << name << ": " << a.body;
  return a.kind == Answer::Kind::Error ? nlohmann::json::parse(a.body) : nlohmann::json();
}

// The plain text of a failure before the handler ran.
inline std::string plain_text(AppHandle& app, std::string_view name, std::string_view args) {
  Answer a = call_command(app, name, args);
  EXPECT_EQ(a.kind, Answer::Kind::Plain) << name << ": " << a.body;
  return a.body;
}

}  // namespace talvio::desktop::test_support
