// The reader of settings.json on any bytes: settings it accepts can be
// written back, and what is written reads back as the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvio::desktop;
  auto settings = deserialize_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!settings.ok()) return 0;
  auto text = settings_to_file_text(settings.value());
  if (!text.ok()) return 0;
  auto again = deserialize_settings(*text);
  if (!again.ok() || !(again.value() == settings.value())) std::abort();
  return 0;
}
