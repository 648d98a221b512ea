// What every command handler works with: its arguments, the managed records,
// and the conversion of its result into the one answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/answer.hpp"
#include "app/app.hpp"
#include "common/command_error.hpp"
#include "providers/provider.hpp"
#include "util/result.hpp"

namespace talvio::desktop {

using Json = nlohmann::ordered_json;

// A success value as JSON text, or the error to answer.
using CommandResult = Result<std::string, CommandError>;

Answer answer_of(const CommandResult& result);
Answer answer_of(const CommandError& error);
// The success answer for a command that gives nothing.
Answer answer_null();

// Reads one JSON argument; the error is the reader's reason.
template <class T>
using ArgReader = Result<T, std::string> (*)(const Json&);

Result<std::string, std::string> read_text(const Json& value);
Result<std::uint64_t, std::string> read_u64(const Json& value);
Result<bool, std::string> read_bool(const Json& value);
Result<KeyGroup, std::string> read_key_group(const Json& value);

// The arguments object of one command message. A failure is already the
// plain-text answer: "invalid args `{key}` for command `{name}`: {reason}".
class Args {
 public:
  // `arrival`: AppHandle::next_arrival as the command came in.
  Args(std::string name, Json args, std::uint64_t page, std::uint64_t arrival)
      : name_(std::move(name)), args_(std::move(args)), page_(page), arrival_(arrival) {}

  // Arguments that could not be read at all: every key the command asks for
  // is answered with the reader's reason, as a value of the wrong type would
  // be, rather than as missing.
  static Args unreadable(std::string name, std::string reason, std::uint64_t page, std::uint64_t arrival);

  const std::string& command() const { return name_; }
  const Json& json() const { return args_; }
  // The page that sent the command (AppHandle::page when it came in).
  std::uint64_t page() const { return page_; }
  // When the command came in, counted over every command: the page's calls
  // reach the dispatcher in the order it made them, the jobs they start
  // may not run in that order.
  std::uint64_t arrival() const { return arrival_; }

  template <class T, class Reader>
  Result<T, Answer> required(std::string_view key, Reader reader) const {
    if (unreadable_) return err(invalid(key, *unreadable_));
    auto found = args_.find(key);
    if (found == args_.end()) {
      return err(invalid(key, "command " + name_ + " missing required key " + std::string(key)));
    }
    auto value = reader(*found);
    if (!value.ok()) return err(invalid(key, value.error()));
    return T(std::move(value).value());
  }

  // A missing key and null both give nothing.
  template <class T, class Reader>
  Result<std::optional<T>, Answer> optional(std::string_view key, Reader reader) const {
    if (unreadable_) return err(invalid(key, *unreadable_));
    auto found = args_.find(key);
    if (found == args_.end() || found->is_null()) return std::optional<T>();
    auto value = reader(*found);
    if (!value.ok()) return err(invalid(key, value.error()));
    return std::optional<T>(std::move(value).value());
  }

  Answer invalid(std::string_view key, const std::string& reason) const;

 private:
  std::string name_;
  Json args_;
  std::uint64_t page_ = 0;
  std::uint64_t arrival_ = 0;
  std::optional<std::string> unreadable_;
};

// The managed records, or the plain-text answer
// "state() called before manage() for {type}".
Result<std::shared_ptr<AppState>, Answer> need_app_state(const AppHandle& app);
Result<std::shared_ptr<Services>, Answer> need_services(const AppHandle& app);

using boost::asio::awaitable;

}  // namespace talvio::desktop
