// Events the back-end sends to the page ("dictation://toggle", ...), each with
// a JSON payload given as text. Implemented by the web-view bridge; a fake
// records them for tests.
#pragma once

#include <string>
#include <string_view>

namespace talvio::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is the JSON text of the payload ("null" when there is none).
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace talvio::platform
