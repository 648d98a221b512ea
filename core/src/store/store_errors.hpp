// The errors of the kept-recordings, history and draft stores, and the record
// of one kept recording (shown in lists and in a failed dictation's error).
#pragma once

#include <cstdint>
#include <string>

#include "store/seal_error.hpp"

namespace talvio {

struct UnsentRecording {
  std::string id;            // "{createdAt}-{ms}-{n}"
  std::uint64_t created_at;  // Unix seconds
  double seconds;            // length, rounded to whole milliseconds
  bool operator==(const UnsentRecording&) const = default;
};

struct UnsentError {
  enum class Kind { Io, Crypto, NoRecording };
  Kind kind;
  std::string path;  // Io: the folder
  std::string text;  // Io: the I/O error's text; NoRecording: the id as received
  SealError seal{SealError::Kind::Undecryptable};  // Crypto only

  static UnsentError io(std::string dir, std::string error) {
    return {Kind::Io, std::move(dir), std::move(error)};
  }
  static UnsentError crypto(SealError e) { return {Kind::Crypto, {}, {}, std::move(e)}; }
  static UnsentError no_recording(std::string id) { return {Kind::NoRecording, {}, std::move(id)}; }

  std::string message() const {
    switch (kind) {
      case Kind::Io: return "could not read or write kept recordings in " + path + ": " + text;
      case Kind::Crypto: return seal.message();
      case Kind::NoRecording: return "no kept recording has the id " + text;
    }
    return {};
  }
  bool operator==(const UnsentError&) const = default;
};

struct HistoryError {
  enum class Kind { Io, Crypto, Damaged };
  Kind kind;
  std::string path;  // Io: the history file
  std::string text;  // Io: the I/O error's text; Damaged: the reader's message
  SealError seal{SealError::Kind::Undecryptable};  // Crypto only

  static HistoryError io(std::string file, std::string error) {
    return {Kind::Io, std::move(file), std::move(error)};
  }
  static HistoryError crypto(SealError e) { return {Kind::Crypto, {}, {}, std::move(e)}; }
  static HistoryError damaged(std::string why) { return {Kind::Damaged, {}, std::move(why)}; }

  std::string message() const {
    switch (kind) {
      case Kind::Io: return "could not read or write the history at " + path + ": " + text;
      case Kind::Crypto: return seal.message();
      case Kind::Damaged: return "the history file is damaged: " + text;
    }
    return {};
  }
  bool operator==(const HistoryError&) const = default;
};

struct DraftError {
  // TooLarge: texts whose file would be larger than any draft a read takes;
  // no disk or key would change that, so they are never tried again.
  enum class Kind { Io, Crypto, Damaged, TooLarge };
  Kind kind;
  std::string path;  // Io: the draft file
  std::string text;  // Io: the I/O error's text; Damaged: the reader's message; TooLarge: the sizes
  SealError seal{SealError::Kind::Undecryptable};  // Crypto only

  static DraftError io(std::string file, std::string error) {
    return {Kind::Io, std::move(file), std::move(error)};
  }
  static DraftError crypto(SealError e) { return {Kind::Crypto, {}, {}, std::move(e)}; }
  static DraftError damaged(std::string why) { return {Kind::Damaged, {}, std::move(why)}; }
  static DraftError too_large(std::string sizes) { return {Kind::TooLarge, {}, std::move(sizes)}; }

  std::string message() const {
    switch (kind) {
      case Kind::Io: return "could not read or write the draft at " + path + ": " + text;
      case Kind::Crypto: return seal.message();
      case Kind::Damaged: return "the draft file is damaged: " + text;
      case Kind::TooLarge: return "the texts are larger than a draft can hold: " + text;
    }
    return {};
  }
  bool operator==(const DraftError&) const = default;
};

}  // namespace talvio
