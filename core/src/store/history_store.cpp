/*
 * Turns history entries into JSON and back, and keeps them in one sealed file. A change loads the
 * entire list, edits it in memory and saves it: the list becomes JSON, the JSON is sealed, and the
 * sealed bytes replace the file. Loading runs the same steps backwards. The operations that add,
 * list and remove hold the mutex across the load and any save, while the loading and saving
 * helpers take no lock themselves. The mutex is not recursive, so an operation must not call
 * another one while holding it.
 */
#include "store/history_store.hpp"

#include <algorithm>
#include <limits>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/atomic_file.hpp"
#include "store/file_io.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace talvio {

namespace fs = std::filesystem;

namespace {

// The key names must stay the same as those read_entry looks for, since it demands all three of
// them.
void write_entry(json::Writer& w, const HistoryEntry& e) {
  w.begin_object();
  w.key("id");
  w.number(e.id);
  w.key("text");
  w.string(e.text);
  w.key("createdAt");
  w.number(e.created_at);
  w.end_object();
}

void write_entries(json::Writer& w, const std::vector<HistoryEntry>& entries) {
  w.begin_array();
  for (const auto& e : entries) write_entry(w, e);
  w.end_array();
}

const char* kind_text(HistoryAddOutcome::Kind kind) {
  switch (kind) {
    case HistoryAddOutcome::Kind::Added: return "added";
    case HistoryAddOutcome::Kind::TooShort: return "tooShort";
    case HistoryAddOutcome::Kind::SameAsLast: return "sameAsLast";
    case HistoryAddOutcome::Kind::Off: return "off";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new kind lacks its text.
  return "";
}

// Accepts the keys in any order: each optional records whether its field was seen, which serves
// both the duplicate check and the missing-field checks after the loop.
json::ReadResult<HistoryEntry> read_entry(json::Reader& r) {
  if (auto b = r.begin_object("struct HistoryEntry"); !b) return err(std::move(b).error());
  std::optional<std::uint64_t> id, created_at;
  std::optional<std::string> text;
  for (;;) {
    auto key = r.next_key();
    if (!key) return err(std::move(key).error());
    if (!*key) break;
    const std::string& k = **key;
    if (k == "id" || k == "createdAt") {
      // Both numeric fields share one path; the reference picks which optional is checked and
      // filled.
      auto& slot = k == "id" ? id : created_at;
      if (slot) return err(r.error_at_last("duplicate field `" + k + "`"));
      auto v = r.read_unsigned<std::uint64_t>();
      if (!v) return err(std::move(v).error());
      slot = *v;
    } else if (k == "text") {
      if (text) return err(r.error_at_last("duplicate field `text`"));
      auto v = r.read_string();
      if (!v) return err(std::move(v).error());
      text = std::move(v).value();
    } else if (auto s = r.skip_value(); !s) {
      return err(std::move(s).error());
    }
  }
  if (!id) return err(r.error_at_last("missing field `id`"));
  if (!text) return err(r.error_at_last("missing field `text`"));
  if (!created_at) return err(r.error_at_last("missing field `createdAt`"));
  return HistoryEntry{*id, std::move(*text), *created_at};
}

json::ReadResult<std::vector<HistoryEntry>> read_file(json::Reader& r) {
  if (auto b = r.begin_object("struct HistoryFile"); !b) return err(std::move(b).error());
  std::optional<std::vector<HistoryEntry>> entries;
  for (;;) {
    auto key = r.next_key();
    if (!key) return err(std::move(key).error());
    if (!*key) break;
    if (**key != "entries") {
      if (auto s = r.skip_value(); !s) return err(std::move(s).error());
      continue;
    }
    if (entries) return err(r.error_at_last("duplicate field `entries`"));
    if (auto b = r.begin_array("a sequence"); !b) return err(std::move(b).error());
    std::vector<HistoryEntry> list;
    for (;;) {
      auto more = r.next_element();
      if (!more) return err(std::move(more).error());
      if (!*more) break;
      auto e = read_entry(r);
      if (!e) return err(std::move(e).error());
      list.push_back(std::move(e).value());
    }
    // Set even for an empty array, so {"entries":[]} reads as an empty history while {} fails with
    // a missing field.
    entries = std::move(list);
  }
  if (!entries) return err(r.error_at_last("missing field `entries`"));
  if (auto done = r.finish(); !done) return err(std::move(done).error());
  return std::move(*entries);
}

// Drops from the tail, which holds the oldest entries. With a limit of 2, three entries lose the
// last one; a limit of 0 empties the list, and no limit leaves it alone.
void cut(std::vector<HistoryEntry>& entries, std::optional<std::size_t> limit) {
  if (limit && entries.size() > *limit) entries.resize(*limit);
}

}  // namespace

std::string history_entry_json(const HistoryEntry& entry) {
  json::Writer w;
  write_entry(w, entry);
  return w.take();
}

std::string history_entries_json(const std::vector<HistoryEntry>& entries) {
  json::Writer w;
  write_entries(w, entries);
  return w.take();
}

std::string history_add_outcome_json(const HistoryAddOutcome& outcome) {
  json::Writer w;
  w.begin_object();
  w.key("kind");
  w.string(kind_text(outcome.kind));
  if (outcome.kind == HistoryAddOutcome::Kind::Added && outcome.entry) {
    w.key("entry");
    write_entry(w, *outcome.entry);
  }
  w.end_object();
  return w.take();
}

std::string history_file_json(const std::vector<HistoryEntry>& entries) {
  json::Writer w;
  w.begin_object();
  w.key("entries");
  write_entries(w, entries);
  w.end_object();
  return w.take();
}

Result<std::vector<HistoryEntry>, std::string> read_history_file(std::string_view plaintext) {
  json::Reader r(plaintext);
  auto entries = read_file(r);
  if (!entries) return err(entries.error().message());
  return std::move(entries).value();
}

HistoryStore::HistoryStore(fs::path path, DataKey key) : path_(std::move(path)), key_(std::move(key)) {}

HistoryError HistoryStore::io_error(const std::error_code& ec) const {
  return HistoryError::io(path_.string(), ec.message());
}

Result<std::vector<HistoryEntry>, HistoryError> HistoryStore::load() {
  // Bounded and never through a link: a file larger than any history is
  // refused by its size before a byte is read.
  auto bytes = read_whole_file(path_, HISTORY_MAX_JSON_BYTES + kSealedOverhead, Links::Refuse);
  if (!bytes) {
    // No file means an empty history, so the first add, or one after clear, needs no special case.
    // It returns before the key is asked for.
    if (is_not_found(bytes.error())) return std::vector<HistoryEntry>{};
    if (bytes.error() == std::errc::file_too_large) {
      return err(HistoryError::io(path_.string(), "it is larger than a history can be (" +
                                                      std::to_string(HISTORY_MAX_JSON_BYTES + kSealedOverhead) +
                                                      " bytes)"));
    }
    if (bytes.error() == std::errc::too_many_symbolic_link_levels) {
      return err(HistoryError::io(path_.string(), "it is a symbolic link"));
    }
    if (bytes.error() == std::errc::invalid_argument) {
      return err(HistoryError::io(path_.string(), "it is not a regular file"));
    }
    return err(io_error(bytes.error()));
  }
  // Opening never creates a key; only the seal in save does. Any failure here or in the parsing
  // below also stops add and remove before they save, so a file that could not be read is not
  // overwritten.
  auto plain = open_sealed(key_, *bytes);
  if (!plain) return err(HistoryError::crypto(std::move(plain).error()));
  auto entries = read_history_file(*plain);
  if (!entries) return err(HistoryError::damaged(std::move(entries).error()));
  return std::move(entries).value();
}

Status<HistoryError> HistoryStore::save(const std::vector<HistoryEntry>& entries) {
  const std::string json = history_file_json(entries);
  // Measured on the plaintext. Sealing adds exactly kSealedOverhead bytes, so the largest JSON let
  // through gives a file right at the bound load reads with.
  if (json.size() > HISTORY_MAX_JSON_BYTES) {
    return err(HistoryError::io(path_.string(), "the history would be larger than it can be (" +
                                                    std::to_string(HISTORY_MAX_JSON_BYTES + kSealedOverhead) +
                                                    " bytes); delete some entries"));
  }
  // Sealed before the file is touched: when the key cannot be had, the existing history stays as
  // it was.
  auto sealed = seal(key_, json);
  if (!sealed) return err(HistoryError::crypto(std::move(sealed).error()));
  if (auto w = write_file_atomic(path_, *sealed); !w) return err(io_error(w.error()));
  return {};
}

Result<HistoryAddOutcome, HistoryError> HistoryStore::add(std::string_view text, std::optional<std::size_t> limit,
                                                          std::uint64_t created_at) {
  // The trimmed text is what gets counted, compared and stored. The count is in Unicode scalars,
  // not bytes: "éééé" with precomposed letters takes 8 bytes in UTF-8 but counts 4, below the
  // minimum of 5. This refusal needs neither the lock nor the disk.
  std::string_view trimmed = text::trim(text);
  if (text::scalar_count(trimmed) < MIN_HISTORY_CHARS) {
    return HistoryAddOutcome{HistoryAddOutcome::Kind::TooShort, std::nullopt};
  }
  std::lock_guard lock(lock_);
  auto loaded = load();
  if (!loaded) return err(std::move(loaded).error());
  std::vector<HistoryEntry> entries = std::move(loaded).value();
  // Only the newest entry is compared, so a text that occurs further down is added again.
  if (!entries.empty() && entries.front().text == trimmed) {
    return HistoryAddOutcome{HistoryAddOutcome::Kind::SameAsLast, std::nullopt};
  }
  // Scans all ids, because reading does not check their order: 3, 9, 5 gives 10, and an empty
  // history starts at 1. Once the entry with the highest id is removed, its id can be given out
  // again.
  std::uint64_t top = 0;
  for (const auto& e : entries) top = std::max(top, e.id);
  // A wrapped id would be shared with an entry already there, and deleting
  // one would then delete both.
  if (top == std::numeric_limits<std::uint64_t>::max()) {
    return err(HistoryError::damaged("no entry can follow the id " + std::to_string(top)));
  }
  HistoryEntry entry{top + 1, std::string(trimmed), created_at};
  // Inserted as a copy, since the entry itself is returned after the save. Inserting before the
  // cut makes the oldest one give way: 100 entries with a limit of 100 become 101, then the last
  // is dropped.
  entries.insert(entries.begin(), entry);
  cut(entries, limit);
  if (auto s = save(entries); !s) return err(std::move(s).error());
  return HistoryAddOutcome{HistoryAddOutcome::Kind::Added, std::move(entry)};
}

Result<std::vector<HistoryEntry>, HistoryError> HistoryStore::list(std::optional<std::size_t> limit) {
  std::lock_guard lock(lock_);
  auto loaded = load();
  if (!loaded) return err(std::move(loaded).error());
  std::vector<HistoryEntry> entries = std::move(loaded).value();
  // Shortens only the returned list; the file keeps the older entries until an add with a limit
  // cuts them.
  cut(entries, limit);
  return entries;
}

Status<HistoryError> HistoryStore::remove(std::uint64_t id) {
  std::lock_guard lock(lock_);
  auto loaded = load();
  if (!loaded) return err(std::move(loaded).error());
  std::vector<HistoryEntry> entries = std::move(loaded).value();
  auto gone = std::erase_if(entries, [id](const HistoryEntry& e) { return e.id == id; });
  // An unknown id counts as success, and the file is not rewritten.
  if (gone == 0) return {};
  return save(entries);
}

Status<HistoryError> HistoryStore::clear() {
  // Without the lock, a clear landing between the load and save of an add would be undone when
  // that save wrote the old entries back.
  std::lock_guard lock(lock_);
  if (auto r = remove_file_if_present(path_); !r) return err(io_error(r.error()));
  return {};
}

}  // namespace talvio
