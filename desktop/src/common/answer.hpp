// The one answer every command message gets: a success value, a CommandError
// object, or a plain text for failures before the handler ran (unknown
// argument, missing record). Values travel as JSON text so that key order
// and 64-bit integers survive the trip to the page.
#pragma once

#include <functional>
#include <string>

namespace talvio::desktop {

struct Answer {
  enum class Kind { Ok, Error, Plain };
  Kind kind = Kind::Ok;
  // Ok: JSON text of the value; Error: JSON text of the CommandError object;
  // Plain: the text itself (not JSON).
  std::string body;

  static Answer ok(std::string json) { return {Kind::Ok, std::move(json)}; }
  static Answer error(std::string json) { return {Kind::Error, std::move(json)}; }
  static Answer plain(std::string text) { return {Kind::Plain, std::move(text)}; }
};

// Called exactly once per command, from any thread.
using Reply = std::function<void(Answer)>;

}  // namespace talvio::desktop
