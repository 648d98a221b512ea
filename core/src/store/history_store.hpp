// The history of cleared dictation texts: one sealed file "history.tlvh"
// holding {"entries":[{"id","text","createdAt"},...]}, newest first. Nothing
// is kept in memory; every operation reads the whole file afresh and a
// change writes it again, all under the store's lock.
#pragma once

#include <cstddef>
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

inline constexpr std::size_t MIN_HISTORY_CHARS = 5;

// The largest plaintext a history file holds, and so the largest file that
// can be one. Every entry is a text cleared from the dictation field, and
// with the limit "all" entries are never dropped: 128 MiB is some half a
// million entries of a long paragraph, years of daily dictation. A change
// that would make the file larger is refused (nothing is written), so that
// no file is written that the next read would refuse; a larger file is
// refused by its size without being read.
inline constexpr std::size_t HISTORY_MAX_JSON_BYTES = std::size_t(128) << 20;

struct HistoryEntry {
  std::uint64_t id;
  std::string text;
  std::uint64_t created_at;
  bool operator==(const HistoryEntry&) const = default;
};

struct HistoryAddOutcome {
  enum class Kind { Added, TooShort, SameAsLast, Off };
  Kind kind;
  std::optional<HistoryEntry> entry;  // Added only
  bool operator==(const HistoryAddOutcome&) const = default;
};

// {"id":…,"text":…,"createdAt":…}
std::string history_entry_json(const HistoryEntry& entry);
// [entry, …]
std::string history_entries_json(const std::vector<HistoryEntry>& entries);
// {"kind":"added","entry":{…}} / {"kind":"tooShort"} / …
std::string history_add_outcome_json(const HistoryAddOutcome& outcome);

// The plaintext of the history file, and its strict reading (other keys are
// ignored; required keys, duplicates, number ranges and trailing text are
// checked). The error is the JSON reader's message.
std::string history_file_json(const std::vector<HistoryEntry>& entries);
Result<std::vector<HistoryEntry>, std::string> read_history_file(std::string_view plaintext);

class HistoryStore {
 public:
  HistoryStore(std::filesystem::path path, DataKey key);

  // `limit`: how many of the newest entries are kept; none keeps all.
  // Never answers Off (the caller checks the switch).
  Result<HistoryAddOutcome, HistoryError> add(std::string_view text, std::optional<std::size_t> limit,
                                              std::uint64_t created_at);
  Result<std::vector<HistoryEntry>, HistoryError> list(std::optional<std::size_t> limit);
  Status<HistoryError> remove(std::uint64_t id);
  // Deletes the file without opening it, so an unreadable history can
  // always be cleared.
  Status<HistoryError> clear();

  const std::filesystem::path& path() const { return path_; }
  // The key its files are sealed with.
  const DataKey& key() const { return key_; }

 private:
  Result<std::vector<HistoryEntry>, HistoryError> load();
  Status<HistoryError> save(const std::vector<HistoryEntry>& entries);
  HistoryError io_error(const std::error_code& ec) const;

  std::filesystem::path path_;
  DataKey key_;
  std::mutex lock_;
};

}  // namespace talvio
