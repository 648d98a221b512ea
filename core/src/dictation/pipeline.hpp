// The dictation pipeline: one finished recording (16 kHz WAV bytes and its
// length) becomes the text of a dictation. It reads the service's API key,
// decodes the WAV, cuts the sound into parts the service accepts, sends the
// parts strictly one after the other (repeating passing failures only when
// there are several parts), and builds plain text or speaker lines
// corrected with the user's own terms. It stores nothing: on failure the
// caller decides where the recording goes.
#pragma once

#include <utility>  // before Asio: some Boost versions use std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/dictation_error.hpp"
#include "providers/elevenlabs.hpp"
#include "providers/http.hpp"
#include "providers/key_store.hpp"
#include "providers/mistral.hpp"
#include "providers/provider.hpp"
#include "runtime/runtime.hpp"
#include "speakers.hpp"
#include "vocabulary.hpp"

namespace talvio {

// A recording shorter than this counts as nothing recorded (0.3 itself
// passes).
inline constexpr double MIN_RECORDING_SECONDS = 0.3;

// The dictation settings the pipeline reads, copied from a settings
// snapshot by the caller.
struct DictationChoices {
  SttProvider provider = SttProvider::Mistral;
  std::map<std::string, std::string> models;  // service text -> model id
  std::optional<std::string> language;        // none: automatic detection
  std::vector<VocabularyTerm> vocabulary;
  bool speakers = false;
};

// The longest sound one request may carry; none for a service without a
// limit.
std::optional<double> part_limit_seconds(SttProvider provider);
// limit - min(limit / 10, 5); +infinity without a limit.
double part_length_seconds(SttProvider provider);

std::string model_for_provider(const DictationChoices& settings, SttProvider provider);
// Each term trimmed, empty ones left out, order and duplicates kept.
std::vector<std::string> vocabulary_hints(const std::vector<VocabularyTerm>& terms);
bool sends_vocabulary_hints(SttProvider provider);

std::vector<SpeakerSegment> mistral_segments(mistral::RawAnswer answer);
std::vector<SpeakerSegment> elevenlabs_segments(elevenlabs::RawAnswer answer);
// Appends one part's segments: with several parts the labels get the part
// index ("1:speaker_0") so parts never share a speaker by accident, and the
// times are shifted by the part's start.
void offset_segments(std::vector<SpeakerSegment>& run, std::vector<SpeakerSegment> part, bool several_parts,
                     std::size_t part_index, double part_start);
std::vector<std::string> trimmed_part_texts(const std::vector<std::string>& texts);

bool is_retryable(const ProviderError& error);

// The samples of a WAV at 16 kHz (converted when the WAV has another rate),
// none when the bytes are not a WAV `read_wav` accepts.
std::optional<std::vector<float>> decode_recording_blocking(const std::string& wav);

// What one run needs of the dictation service.
struct PipelineServices {
  ProviderAccess access;
  std::vector<std::chrono::milliseconds> waits;  // between attempts of one part
  KeyStorePtr keys;
};

// The text of a recording (possibly empty), or why there is none.
awaitable<Result<std::string, DictationError>> transcribe_recording(Runtime& runtime, PipelineServices services,
                                                                    std::shared_ptr<const std::string> wav,
                                                                    double seconds, DictationChoices settings,
                                                                    std::string fallback_language,
                                                                    std::string speaker_word);

}  // namespace talvio
