// The strict JSON reader on any bytes: every refusal is a value (never a
// crash), and an accepted value writes and reads back unchanged. The
// reading of a provider's answer (text values with what is ill-formed in
// them as U+FFFD) takes whatever the strict one takes, as the same value,
// and what it reads writes as text the strict reader takes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvio::json::TextValues;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto duplicates : {talvio::json::DuplicateKeys::reject, talvio::json::DuplicateKeys::keep_last}) {
    auto value = talvio::json::parse_value(text, duplicates);
    auto lossy = talvio::json::parse_value(text, TextValues::replace_ill_formed, duplicates);
    if (value && (!lossy || *lossy != *value)) std::abort();
    if (lossy) {
      auto back = talvio::json::parse_value(talvio::json::dump(*lossy), duplicates);
      if (!back || *back != *lossy) std::abort();
    } else {
      (void)lossy.error().message();
    }
    if (!value) {
      (void)value.error().message();
      continue;
    }
    auto again = talvio::json::parse_value(talvio::json::dump(*value), duplicates);
    if (!again || *again != *value) std::abort();
  }
  return 0;
}
