// What one part's transcription needs besides the service, the key and the
// connection. Built by the dictation pipeline for each part, read by the
// five clients.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvio {

struct TranscriptionRequest {
  // One part as a complete 16 kHz mono 16-bit PCM WAV file. A view: the
  // caller keeps the bytes alive until the call has finished.
  std::string_view wav;
  // The model id to ask for (already normalised for the service).
  std::string model;
  // "de-DE", "en-US" or "es-ES": the interface locale, used only where the
  // spoken language is not known.
  std::string fallback_language;
  // The user's own terms, trimmed and non-empty, sent as recognition hints.
  std::vector<std::string> vocabulary;
  // The spoken language chosen in the settings ("de-DE"); none means
  // automatic detection.
  std::optional<std::string> language;
};

}  // namespace talvio
