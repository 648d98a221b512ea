/*
 * Maps providers and key groups to their texts and back, tells which key group a provider uses,
 * and holds the rules for model ids. The text_of overloads are the one source of the names:
 * parsing searches the provider arrays for the value whose text matches, so both directions agree.
 * The model checks are shared by the settings, the model lists and the upload code, which keeps a
 * listed model acceptable when it is used.
 */
#include "providers/provider.hpp"

#include "text/unicode.hpp"

namespace talvio {

namespace {

// Compares exactly, including case, so "OpenAI" does not match "openai". A value is found only if
// it is in the array passed in, so a new enumerator needs an array entry as well as a text.
template <class E, std::size_t N>
std::optional<E> find_by_text(const std::array<E, N>& all, std::string_view text) {
  for (E value : all) {
    if (text_of(value) == text) return value;
  }
  return std::nullopt;
}

// The error repeats the input: "foo" gives "unknown provider foo".
template <class E, std::size_t N>
Result<E, std::string> parse_provider(const std::array<E, N>& all, std::string_view text) {
  if (auto found = find_by_text(all, text)) return *found;
  return err("unknown provider " + std::string(text));
}

}  // namespace

std::string_view text_of(KeyGroup group) {
  switch (group) {
    case KeyGroup::OpenAi: return "openai";
    case KeyGroup::Google: return "google";
    case KeyGroup::Mistral: return "mistral";
    case KeyGroup::ElevenLabs: return "elevenlabs";
    case KeyGroup::Anthropic: return "anthropic";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast from a number.
  return "";
}

std::string_view text_of(SttProvider provider) {
  switch (provider) {
    case SttProvider::OpenAi: return "openai";
    case SttProvider::Gemini: return "gemini";
    case SttProvider::Mistral: return "mistral";
    case SttProvider::Google: return "google";
    case SttProvider::ElevenLabs: return "elevenlabs";
  }
  return "";
}

std::string_view text_of(TtsProvider provider) {
  switch (provider) {
    case TtsProvider::OpenAi: return "openai";
    case TtsProvider::Gemini: return "gemini";
    case TtsProvider::ElevenLabs: return "elevenlabs";
    case TtsProvider::Google: return "google";
    case TtsProvider::Mistral: return "mistral";
  }
  return "";
}

std::string_view text_of(LlmProvider provider) {
  switch (provider) {
    case LlmProvider::OpenAi: return "openai";
    case LlmProvider::Anthropic: return "anthropic";
    case LlmProvider::Gemini: return "gemini";
    case LlmProvider::Mistral: return "mistral";
  }
  return "";
}

// Unlike the provider parsers below, an unknown text gives nothing rather than an error message.
std::optional<KeyGroup> key_group_from_text(std::string_view text) {
  return find_by_text(kKeyGroups, text);
}

Result<SttProvider, std::string> parse_stt_provider(std::string_view text) {
  return parse_provider(kSttProviders, text);
}
Result<TtsProvider, std::string> parse_tts_provider(std::string_view text) {
  return parse_provider(kTtsProviders, text);
}
Result<LlmProvider, std::string> parse_llm_provider(std::string_view text) {
  return parse_provider(kLlmProviders, text);
}

KeyGroup key_group(SttProvider provider) {
  switch (provider) {
    case SttProvider::OpenAi: return KeyGroup::OpenAi;
    // Gemini and Google share one key group, so a single stored key serves both; the other
    // overloads follow the same rule.
    case SttProvider::Gemini: return KeyGroup::Google;
    case SttProvider::Mistral: return KeyGroup::Mistral;
    case SttProvider::Google: return KeyGroup::Google;
    case SttProvider::ElevenLabs: return KeyGroup::ElevenLabs;
  }
  return KeyGroup::OpenAi;
}

KeyGroup key_group(TtsProvider provider) {
  switch (provider) {
    case TtsProvider::OpenAi: return KeyGroup::OpenAi;
    case TtsProvider::Gemini: return KeyGroup::Google;
    case TtsProvider::ElevenLabs: return KeyGroup::ElevenLabs;
    case TtsProvider::Google: return KeyGroup::Google;
    case TtsProvider::Mistral: return KeyGroup::Mistral;
  }
  return KeyGroup::OpenAi;
}

KeyGroup key_group(LlmProvider provider) {
  switch (provider) {
    case LlmProvider::OpenAi: return KeyGroup::OpenAi;
    case LlmProvider::Anthropic: return KeyGroup::Anthropic;
    case LlmProvider::Gemini: return KeyGroup::Google;
    case LlmProvider::Mistral: return KeyGroup::Mistral;
  }
  return KeyGroup::OpenAi;
}

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// Turns a stored setting into a usable model id. For OpenAI any non-empty id is kept, even one the
// transcription check would reject; the other services replace an id they do not accept with their
// default.
std::string normalize_stt_model(SttProvider provider, std::string_view stored) {
  switch (provider) {
    case SttProvider::OpenAi:
      return stored.empty() ? "gpt-transcribe" : std::string(stored);
    case SttProvider::Gemini:
      if (stored == "gemini-3.8-flash" || stored == "gemini-3.5-flash-lite") return std::string(stored);
      return "gemini-3.5-flash-lite";
    case SttProvider::Mistral:
      return is_mistral_transcription_model(stored) ? std::string(stored) : "voxtral-mini-latest";
    case SttProvider::Google:
      if (stored == "latest_short" || stored == "latest_long") return std::string(stored);
      return "latest_long";
    case SttProvider::ElevenLabs:
      // ElevenLabs has one model, so the stored value is ignored.
      return "scribe_v2";
  }
  return std::string(stored);
}

// The id needs "whisper" or "transcribe" and none of the three excluded words, in any letter case.
// "gpt-4o-transcribe" passes, "gpt-4o-transcribe-diarize" does not.
bool is_openai_transcription_model(std::string_view id) {
  const std::string lower = text::to_lower(id);
  if (!contains(lower, "whisper") && !contains(lower, "transcribe")) return false;
  return !contains(lower, "realtime") && !contains(lower, "live") && !contains(lower, "diarize");
}

bool is_mistral_transcription_model(std::string_view id) {
  const std::string lower = text::to_lower(id);
  if (!contains(lower, "voxtral") || contains(lower, "realtime")) return false;
  if (contains(lower, "transcribe")) return true;
  // The one id accepted without "transcribe" in it. It is also the default used by
  // normalize_stt_model and the upload form, so refusing it here would drop the default from the
  // model list.
  return lower == "voxtral-mini-latest";
}

// Without a hyphen find gives npos and the whole tag is returned; "pt-BR" gives "pt". The result
// is a view into the argument, so it must not outlive that text.
std::string_view primary_language_subtag(std::string_view tag) {
  return tag.substr(0, tag.find('-'));
}

}  // namespace talvio
