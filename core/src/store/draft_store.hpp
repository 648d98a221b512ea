// The draft: the two texts on screen (dictation field, read-aloud field)
// carried over an update restart or the end of a page in one sealed file
// "draft.tlvd". The page reads it back and from then on writes its own texts
// over it (taking it deletes it at once, for callers that hand the texts on
// only once); a draft that cannot be
// used is deleted too, unless the credential store itself failed or the
// file could not be read (then a later take may still succeed).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "store/sealed.hpp"
#include "store/store_errors.hpp"
#include "util/result.hpp"

namespace talvio {

struct Draft {
  std::string dictation;
  std::string speech;
  bool operator==(const Draft&) const = default;
};

// Read from an object with string members "dictation" and "speech" (others
// ignored) or an array of exactly two strings; written as the compact object.
inline auto json_record(json::tag_t<Draft>) {
  return json::record<Draft>("Draft", json::field("dictation", &Draft::dictation),
                             json::field("speech", &Draft::speech));
}

std::string draft_json(const Draft& draft);
// A whole JSON text (white space may follow the value); the error is the
// reader's message.
Result<Draft, std::string> read_draft_text(std::string_view text);
// An already parsed value (the command argument).
Result<Draft, std::string> read_draft_value(const nlohmann::ordered_json& value);

class DraftStore {
 public:
  DraftStore(std::filesystem::path path, DataKey key);

  // Stores the draft as given, or deletes the file when both texts are
  // blank. A failure leaves the previous file untouched.
  Status<DraftError> save(const Draft& draft);
  // The draft, deleting its file; none when there is no draft.
  Result<std::optional<Draft>, DraftError> take();
  // The draft, leaving its file where it is (deleted only when it can never
  // be read, as with take): a page that dies before it has written its own
  // texts loses nothing.
  Result<std::optional<Draft>, DraftError> read();

  const std::filesystem::path& path() const { return path_; }

 private:
  Status<DraftError> remove();
  void remove_unreadable();
  Result<std::optional<Draft>, DraftError> read_locked();

  std::filesystem::path path_;
  DataKey key_;
  std::mutex lock_;
};

}  // namespace talvio
