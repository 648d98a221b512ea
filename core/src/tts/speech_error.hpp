// The errors of read-aloud and of reading a text file aloud.
#pragma once

#include <string>

#include "providers/key_store.hpp"
#include "providers/provider_error.hpp"

namespace talvio {

// `kind` decides which other member counts: the comments beside the members name the kinds they
// belong to, and message() reads no others. Whoever sets a kind must fill its member too, or the
// text is built from the default.
struct SpeechError {
  enum class Kind { NoText, Declined, MissingKey, Provider, NoOutputDevice, KeyStore, Task };
  Kind kind = Kind::NoText;
  KeyGroup group = KeyGroup::OpenAi;                            // MissingKey
  ProviderError provider{ProviderError::Kind::InvalidKey, {}};  // Provider
  KeyError key{KeyError::Kind::NotText, {}};                     // KeyStore
  std::string text;                                              // NoOutputDevice, Task

  std::string message() const {
    switch (kind) {
      case Kind::NoText: return "there is no text";
      case Kind::Declined: return "sending to a service is declined";
      case Kind::MissingKey: return "no API key is stored for " + std::string(text_of(group));
      case Kind::Provider: return provider.message();
      case Kind::NoOutputDevice: return "no output device could be opened: " + text;
      case Kind::KeyStore: return key.message();
      case Kind::Task: return "a background task failed: " + text;
    }
    // Reached only with a value outside the enum, as each kind returns above.
    return {};
  }
};

// Only Io uses `text`; the other kinds have fixed sentences.
struct TextFileError {
  enum class Kind { NotTextFile, TooLarge, NotText, Io };
  Kind kind = Kind::NotTextFile;
  std::string text;  // Io: the I/O error's text

  std::string message() const {
    switch (kind) {
      case Kind::NotTextFile: return "only text, Markdown and HTML files can be read aloud";
      // The size is written out in the sentence, not taken from a constant, so it must be changed
      // by hand together with the limit.
      case Kind::TooLarge: return "the file is larger than 4 MB";
      case Kind::NotText: return "the file is not text";
      case Kind::Io: return "the file could not be opened: " + text;
    }
    return {};
  }
};

}  // namespace talvio
