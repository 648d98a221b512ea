// The kept (unsent) recordings: each one a sealed WAV file "{id}.tlva" in
// the folder "unsent" of the data folder. The id "{createdAt}-{ms}-{n}"
// carries everything the list shows, so listing never opens a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sealed.hpp"
#include "store/store_errors.hpp"
#include "util/result.hpp"

namespace talvio {

inline constexpr std::string_view UNSENT_EXTENSION = "tlva";

struct UnsentId {
  std::uint64_t created_at;
  std::uint64_t ms;
  std::uint64_t n;
  bool operator==(const UnsentId&) const = default;
};

// Three unsigned decimal numbers (each an optional "+" and digits, at most
// 2^64-1, leading zeros allowed) joined by "-"; anything else is refused.
// This grammar is what keeps an id from naming a path outside the folder.
std::optional<UnsentId> parse_unsent_id(std::string_view id);

// round(max(seconds, 0) * 1000), halves away from zero, saturated at
// 2^64-1; NaN gives 0.
std::uint64_t unsent_milliseconds(double seconds);

class UnsentStore {
 public:
  UnsentStore(std::filesystem::path dir, DataKey key);

  // Seals and writes the WAV bytes under the first free id.
  Result<UnsentRecording, UnsentError> keep(std::string_view wav, double seconds, std::uint64_t created_at);
  // Oldest first (by createdAt, then n); a missing folder gives no entries.
  Result<std::vector<UnsentRecording>, UnsentError> list() const;
  // The WAV bytes of one recording.
  Result<std::string, UnsentError> read(std::string_view id) const;
  // Deleting an id that names no file is NoRecording.
  Status<UnsentError> remove(std::string_view id) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  Result<std::filesystem::path, UnsentError> unsent_path(std::string_view id) const;
  UnsentError io_error(const std::error_code& ec) const;

  std::filesystem::path dir_;
  DataKey key_;
  // Held by keep from choosing the name until the file is written, so two
  // keeps never choose one id.
  std::mutex keep_lock_;
};

}  // namespace talvio
