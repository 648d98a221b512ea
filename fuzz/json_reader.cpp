// The strict JSON reader on any bytes: every refusal is a value (never a
// crash), and an accepted value writes and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto duplicates : {talvio::json::DuplicateKeys::reject, talvio::json::DuplicateKeys::keep_last}) {
    auto value = talvio::json::parse_value(text, duplicates);
    if (!value) {
      (void)value.error().message();
      continue;
    }
    auto again = talvio::json::parse_value(talvio::json::dump(*value), duplicates);
    if (!again || *again != *value) std::abort();
  }
  return 0;
}
