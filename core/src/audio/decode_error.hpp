// The error of decoding an audio file (or audio bytes) to mono samples.
#pragma once

#include <optional>
#include <string>

namespace talvio {

struct DecodeError {
  enum class Kind { Unreadable, Unsupported, NoAudio, Damaged };
  Kind kind;
  // Unreadable: the system's I/O error; Unsupported: the decoding layer's or
  // libopus's text; Damaged: the decoding layer's text.
  std::string text;

  static DecodeError unreadable(std::string t) { return {Kind::Unreadable, std::move(t)}; }
  static DecodeError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
  static DecodeError no_audio() { return {Kind::NoAudio, {}}; }
  static DecodeError damaged(std::string t) { return {Kind::Damaged, std::move(t)}; }

  std::string message() const {
    switch (kind) {
      case Kind::Unreadable: return "the file could not be opened: " + text;
      case Kind::Unsupported: return "this is not an audio format Talvio reads: " + text;
      case Kind::NoAudio: return "the file contains no audio";
      case Kind::Damaged: return "the file is damaged: " + text;
    }
    return {};
  }
  // The page's error code.
  const char* code() const {
    switch (kind) {
      case Kind::Unreadable: return "fileUnreadable";
      case Kind::Unsupported: return "fileUnsupported";
      case Kind::NoAudio: return "fileNoAudio";
      case Kind::Damaged: return "fileDamaged";
    }
    return "";
  }
  std::optional<std::string> detail() const {
    if (kind == Kind::NoAudio) return std::nullopt;
    return text;
  }
  bool operator==(const DecodeError&) const = default;
};

}  // namespace talvio
