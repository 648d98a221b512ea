/*
 * Runs a held recording through one coroutine, transcribe_recording, with small helpers that hold
 * the rules for each service. Control goes from the length check to the API key, then to the list
 * of parts, then to one request reused for each part in turn. Answers collect either as plain
 * texts or as speaker segments, and the end of the run picks which of the two becomes the result.
 * Nothing is kept between runs; failures come back as DictationError values.
 */
#include "dictation/pipeline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>

#include "audio/audio_clip.hpp"
#include "audio/resample.hpp"
#include "audio/split.hpp"
#include "providers/api_key_read.hpp"
#include "providers/transcribe.hpp"
#include "providers/transcription.hpp"
#include "text/unicode.hpp"

namespace talvio {

std::optional<double> part_limit_seconds(SttProvider provider) {
  switch (provider) {
    case SttProvider::OpenAi: return 770.0;
    case SttProvider::Gemini: return 120.0;
    case SttProvider::Mistral: return 3600.0;
    case SttProvider::Google: return 60.0;
    case SttProvider::ElevenLabs: return std::nullopt;
  }
  // Reached only by a value outside the listed services, which then counts as having no limit.
  return std::nullopt;
}

// The margin keeps a part clear of the limit itself: 60 s gives 60 - min(6, 5) = 55 s, and 120 s
// gives 115 s. The tenth matters only for limits below 50 s.
double part_length_seconds(SttProvider provider) {
  auto limit = part_limit_seconds(provider);
  if (!limit) return std::numeric_limits<double>::infinity();
  return *limit - std::min(*limit / 10.0, 5.0);
}

// A stored choice and a missing one both pass through normalize_stt_model; a missing one goes in
// as an empty id.
std::string model_for_provider(const DictationChoices& settings, SttProvider provider) {
  auto found = settings.models.find(std::string(text_of(provider)));
  if (found == settings.models.end()) return normalize_stt_model(provider, "");
  return normalize_stt_model(provider, found->second);
}

std::vector<std::string> vocabulary_hints(const std::vector<VocabularyTerm>& terms) {
  std::vector<std::string> hints;
  for (const auto& term : terms) {
    std::string_view trimmed = text::trim(term.term);
    if (!trimmed.empty()) hints.emplace_back(trimmed);
  }
  return hints;
}

// Services left out here get no hints with the request, but their text is still corrected by
// apply_vocabulary at the end of the run.
bool sends_vocabulary_hints(SttProvider provider) {
  return provider == SttProvider::OpenAi || provider == SttProvider::Gemini || provider == SttProvider::Mistral;
}

std::vector<SpeakerSegment> mistral_segments(mistral::RawAnswer answer) {
  auto segments = mistral::to_speaker_segments(std::move(answer.segments));
  // Only the segments were moved out above, so the text is still whole here. An answer with text
  // but no segments becomes one speaker's segment instead of being lost; its times are zero
  // because none are known.
  if (segments.empty() && !text::trim(answer.text).empty()) {
    segments.push_back(SpeakerSegment{"speaker_1", std::move(answer.text), 0.0, 0.0});
  }
  return segments;
}

// Joins neighbouring words of one speaker into a segment. "Hi" (0.0 to 0.4), a spacing " " and
// "there" (0.5 to 0.9), all from speaker_0, give "Hi there" from 0.0 to 0.9; a following word from
// speaker_1 opens a new segment.
std::vector<SpeakerSegment> elevenlabs_segments(elevenlabs::RawAnswer answer) {
  std::vector<SpeakerSegment> segments;
  for (auto& word : answer.words) {
    // These fields are optional and are dereferenced below, so an entry lacking one is passed over
    // whole.
    if (!word.text || !word.start || !word.end) continue;
    if (word.type && *word.type == "spacing") {
      // Spacing joins the segment before it whatever speaker it names, and does not move that
      // segment's end. Before the first word there is nothing to extend, so it is dropped.
      if (!segments.empty()) segments.back().text += *word.text;
      continue;
    }
    std::string label = word.speaker_id ? *word.speaker_id : std::string("speaker_0");
    if (!segments.empty() && segments.back().label == label) {
      segments.back().text += *word.text;
      segments.back().end = *word.end;
    } else {
      segments.push_back(SpeakerSegment{std::move(label), std::move(*word.text), *word.start, *word.end});
    }
  }
  if (segments.empty() && !text::trim(answer.text).empty()) {
    segments.push_back(SpeakerSegment{"speaker_0", std::move(answer.text), 0.0, 0.0});
  }
  return segments;
}

// With several parts, index 1 and a start of 55.0, "speaker_0" from 2.0 to 3.5 is appended as
// "1:speaker_0" from 57.0 to 58.5. Parts must be passed in order, since nothing is sorted here.
void offset_segments(std::vector<SpeakerSegment>& run, std::vector<SpeakerSegment> part, bool several_parts,
                     std::size_t part_index, double part_start) {
  for (auto& segment : part) {
    if (several_parts) segment.label = std::to_string(part_index) + ":" + segment.label;
    segment.start += part_start;
    segment.end += part_start;
    run.push_back(std::move(segment));
  }
}

std::vector<std::string> trimmed_part_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    std::string_view trimmed = text::trim(t);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// Kinds not listed count as final, so a newly added kind is not repeated until it is named here.
bool is_retryable(const ProviderError& error) {
  switch (error.kind) {
    case ProviderError::Kind::RateLimited:
    case ProviderError::Kind::Overloaded:
    case ProviderError::Kind::Timeout:
    case ProviderError::Kind::Network: return true;
    default: return false;
  }
}

// Does its work on the calling thread, so the pipeline runs it through run_blocking. The
// conversion also serves recordings the registry had to hold at their own rate.
std::optional<std::vector<float>> decode_recording_blocking(const std::string& wav) {
  auto clip = read_wav(wav);
  if (!clip) return std::nullopt;
  if (clip->rate == TARGET_SAMPLE_RATE) return std::move(clip->samples);
  return resample(clip->samples, clip->rate, TARGET_SAMPLE_RATE);
}

namespace {

// What one part gave.
struct PartAnswer {
  // Says which field below is filled; `error` is set exactly when this is Failed, and the caller
  // dereferences it on that basis.
  enum class Kind { Text, Segments, Failed };
  Kind kind = Kind::Text;
  std::string text;
  std::vector<SpeakerSegment> segments;
  std::optional<ProviderError> error;
};

enum class Call { Plain, MistralSpeakers, ElevenLabsSpeakers };

// Makes a single try and reports failure as a value, leaving repeats to the caller. Each try moves
// away its own copy of the request, so the caller's stays usable for the next one.
awaitable<PartAnswer> attempt_part(Call call, const TranscriptionRequest& request, const ProviderAccess& access,
                                   const std::string& key, SttProvider provider) {
  PartAnswer out;
  switch (call) {
    case Call::MistralSpeakers: {
      TranscriptionRequest copy = request;
      auto answer = co_await transcribe_mistral(std::move(copy), access, key, true);
      if (!answer.ok()) {
        out.kind = PartAnswer::Kind::Failed;
        out.error = std::move(answer).error();
      } else {
        out.kind = PartAnswer::Kind::Segments;
        out.segments = mistral_segments(std::move(answer).value());
      }
      co_return out;
    }
    case Call::ElevenLabsSpeakers: {
      TranscriptionRequest copy = request;
      auto answer = co_await transcribe_elevenlabs(std::move(copy), access, key, true);
      if (!answer.ok()) {
        out.kind = PartAnswer::Kind::Failed;
        out.error = std::move(answer).error();
      } else {
        out.kind = PartAnswer::Kind::Segments;
        out.segments = elevenlabs_segments(std::move(answer).value());
      }
      co_return out;
    }
    case Call::Plain: break;
  }
  TranscriptionRequest copy = request;
  auto answer = co_await transcribe_audio(std::move(copy), access, key, provider);
  if (!answer.ok()) {
    out.kind = PartAnswer::Kind::Failed;
    out.error = std::move(answer).error();
  } else {
    out.text = std::move(answer).value();
  }
  co_return out;
}

}  // namespace

// Everything but `runtime` is taken by value, so it lives in the coroutine frame across
// suspensions; `runtime` must outlive the run. The length test below is written negated so that a
// NaN length is turned away too.
awaitable<Result<std::string, DictationError>> transcribe_recording(Runtime& runtime, PipelineServices services,
                                                                    std::shared_ptr<const std::string> wav,
                                                                    double seconds, DictationChoices settings,
                                                                    std::string fallback_language,
                                                                    std::string speaker_word) {
  // Nothing worth sending: no key is read and nothing leaves the machine.
  if (!(seconds >= MIN_RECORDING_SECONDS)) co_return err(DictationError::empty());

  const SttProvider provider = settings.provider;
  const KeyGroup group = key_group(provider);
  // Three outcomes are told apart in turn: the read job itself failed, the key store reported an
  // error, or the store holds no key for this group.
  auto key_read = co_await read_api_key_later(runtime, services.keys, group);
  if (!key_read.ok()) co_return err(DictationError::task(std::move(key_read).error()));
  auto key_result = std::move(key_read).value();
  if (!key_result.ok()) co_return err(DictationError::from_key_store(std::move(key_result).error()));
  if (!key_result.value()) co_return err(DictationError::missing_key(group));
  const std::string key = std::move(*key_result.value());

  // A recording held as this program writes it, going out in one part, is
  // sent from its own bytes: reading and writing it again would give the
  // very same bytes, only later and with two more copies of the sound.
  const double part_length = part_length_seconds(provider);
  // Parts are start and end positions in these samples, so the samples must stay unchanged until
  // the last part is written. They stay empty when the recording is sent as it is.
  std::vector<float> samples;
  std::vector<AudioPart> parts;
  const auto as_is = own_wav_samples(*wav, TARGET_SAMPLE_RATE);
  const bool send_as_is = as_is && fits_one_part(*as_is, TARGET_SAMPLE_RATE, part_length);
  if (send_as_is) {
    parts.emplace_back(0, *as_is);
  } else {
    // The job holds its own reference to the shared bytes, so they stay alive while it runs.
    auto decode_job = [wav] { return decode_recording_blocking(*wav); };
    auto decoded = co_await runtime.run_blocking(std::move(decode_job));
    if (!decoded.ok()) co_return err(DictationError::task(std::move(decoded).error()));
    if (!decoded.value()) co_return err(DictationError::unreadable());
    samples = std::move(*decoded.value());
    parts = split_audio(samples, TARGET_SAMPLE_RATE, part_length);
  }

  TranscriptionRequest request;
  request.model = model_for_provider(settings, provider);
  request.fallback_language = std::move(fallback_language);
  if (sends_vocabulary_hints(provider)) request.vocabulary = vocabulary_hints(settings.vocabulary);
  request.language = settings.language;

  // Speakers asked of another service leave the call Plain; no segments arise then, and the run
  // ends in the plain text branch.
  Call call = Call::Plain;
  const bool with_speakers = settings.speakers;
  if (with_speakers && provider == SttProvider::Mistral) call = Call::MistralSpeakers;
  if (with_speakers && provider == SttProvider::ElevenLabs) call = Call::ElevenLabsSpeakers;

  const bool several = parts.size() >= 2;
  // A single part is sent once: a failure is better shown at once than
  // after a minute of silent waiting.
  std::vector<std::chrono::milliseconds> waits;
  if (several) waits = services.waits;

  std::vector<std::string> texts;
  std::vector<SpeakerSegment> segments;
  std::optional<ProviderError> skipped;

  for (std::size_t index = 0; index < parts.size(); ++index) {
    const auto [start, end] = parts[index];
    // Sample position to seconds: 880000 / 16000 = 55.0.
    const double part_start = static_cast<double>(start) / static_cast<double>(TARGET_SAMPLE_RATE);
    // Declared outside the branch so the bytes last through all attempts at this part; request.wav
    // is cleared before they go.
    std::string part_wav;
    if (send_as_is) {
      request.wav = *wav;
    } else {
      part_wav = write_wav(std::span<const float>(samples.data() + start, static_cast<std::size_t>(end - start)),
                           TARGET_SAMPLE_RATE);
      request.wav = part_wav;
    }

    PartAnswer answer;
    // Two waits allow three attempts: failures 0 and 1 wait, and failure 2 finds no wait left.
    // With no waits the first failure is final.
    for (std::size_t attempt = 0;; ++attempt) {
      answer = co_await attempt_part(call, request, services.access, key, provider);
      if (answer.kind != PartAnswer::Kind::Failed) break;
      if (!is_retryable(*answer.error) || attempt >= waits.size()) break;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(waits[attempt]);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    request.wav = {};

    switch (answer.kind) {
      case PartAnswer::Kind::Text: texts.push_back(std::move(answer.text)); break;
      case PartAnswer::Kind::Segments:
        offset_segments(segments, std::move(answer.segments), several, index, part_start);
        break;
      case PartAnswer::Kind::Failed: {
        const auto kind = answer.error->kind;
        // In a longer recording, a part without speech should not cost the text of the others, so
        // it is noted and passed over. Other failures end the run, and text already gathered from
        // earlier parts is not returned.
        const bool skippable = kind == ProviderError::Kind::NoLanguage || kind == ProviderError::Kind::NoTranscript;
        if (several && skippable) {
          skipped = std::move(answer.error);
          // Leaves only the switch; the loop goes on with the next part.
          break;
        }
        co_return err(DictationError::from_provider(std::move(*answer.error)));
      }
    }
  }

  if (with_speakers && !segments.empty()) {
    // Corrected before formatting, so the user's terms are applied to what was said and not to the
    // speaker labels.
    for (auto& segment : segments) segment.text = apply_vocabulary(segment.text, settings.vocabulary);
    co_return format_speakers(segments, speaker_word);
  }
  std::string joined;
  // Blank parts add no stray space: "Hello. ", "" and " Next" become "Hello. Next".
  for (const auto& t : trimmed_part_texts(texts)) {
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  // A skipped part becomes the error only when no part gave text, and the last one skipped is
  // reported. Without a skipped part, an empty text is a success.
  if (joined.empty() && skipped) co_return err(DictationError::from_provider(std::move(*skipped)));
  co_return apply_vocabulary(joined, settings.vocabulary);
}

}  // namespace talvio
