// The user's settings: one record with three sub-records, its value sets and
// defaults, its two readers and its two writers.
//
// Reading is strict at the top level (a wrong value makes the whole record
// invalid) and lenient inside "dictation", "ai" and "speech" (a value a field
// refuses only leaves that field at its default). Both readers apply the same
// field rules; the file reader adds the checks that only raw text can fail
// (byte-order mark, trailing text, nesting depth, repeated top-level keys).
//
// Writing gives every key of every record in a fixed order, null for absent
// optional values, maps sorted by bytes; the file form is indented by two
// spaces and the command form has no white space at all.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/language.hpp"
#include "providers/provider.hpp"
#include "util/result.hpp"
#include "vocabulary.hpp"

namespace talvio::desktop {

using Json = nlohmann::ordered_json;
using talvio::VocabularyTerm;

enum class UiLanguage : std::uint8_t { De, En, Es };
enum class Theme : std::uint8_t { System, Light, Dark };
// How many of the newest history entries are kept; All keeps every entry.
enum class HistoryLimit : std::uint8_t { Ten, TwentyFive, Fifty, All };
using talvio::ResponseLanguage;
enum class CopyAfter : std::uint8_t { Off, Dictation, Field };

std::string_view text_of(UiLanguage value);
std::string_view text_of(Theme value);
std::string_view text_of(ResponseLanguage value);
std::string_view text_of(CopyAfter value);
// The JSON number of a limit: 10, 25, 50, or 0 for all.
std::uint16_t history_limit_number(HistoryLimit limit);
// The limit as an entry count; none keeps every entry.
std::optional<std::size_t> history_limit_count(HistoryLimit limit);

// "history limit must be 0, 10, 25 or 50, got {}" for any other number.
Result<HistoryLimit, std::string> parse_history_limit(std::uint16_t number);

// The spoken-language codes a dictation may be set to, in their one written
// form.
inline constexpr std::array<std::string_view, 20> KNOWN_LOCALES = {
    "en-US", "en-GB", "de-DE", "es-ES", "fr-FR", "it-IT", "pt-BR", "ru-RU", "ja-JP", "ko-KR",
    "zh-CN", "nl-NL", "pl-PL", "tr-TR", "sv-SE", "da-DK", "fi-FI", "ar-SA", "hi-IN", "th-TH"};

// The table entry equal to `text` with ASCII letters folded on both sides;
// no trimming, no other folding.
std::optional<std::string_view> match_known_locale(std::string_view text);

// A map from a service name to a model or voice id; std::less<std::string>
// compares bytes as unsigned, so iteration is in byte order.
using TextMap = std::map<std::string, std::string>;

struct DictationSettings {
  SttProvider provider = SttProvider::Mistral;
  TextMap models;
  // None, or exactly one entry of KNOWN_LOCALES (written "auto" when none).
  std::optional<std::string> language;
  std::optional<std::string> input_device;
  std::optional<std::string> input_device_name;
  std::vector<VocabularyTerm> vocabulary;
  bool speakers = false;
  // None means the default shortcut.
  std::optional<std::string> shortcut;
  CopyAfter copy_after = CopyAfter::Off;
  bool operator==(const DictationSettings&) const = default;
};

struct AiSettings {
  LlmProvider provider = LlmProvider::Mistral;
  TextMap models;
  ResponseLanguage response_language = ResponseLanguage::Auto;
  bool auto_summary = true;
  bool operator==(const AiSettings&) const = default;
};

struct SpeechSettings {
  TtsProvider provider = TtsProvider::Mistral;
  TextMap voices;
  // Always within 0.25 to 4.0 after reading.
  float speed = 1.0f;
  bool operator==(const SpeechSettings&) const = default;
};

struct Settings {
  std::optional<UiLanguage> ui_language;
  Theme theme = Theme::System;
  bool history_enabled = true;
  HistoryLimit history_limit = HistoryLimit::TwentyFive;
  std::optional<std::uint64_t> last_update_check;
  DictationSettings dictation;
  AiSettings ai;
  SpeechSettings speech;
  bool live_transcript = false;
  // None: the consent question was not asked yet.
  std::optional<bool> data_processing_consent;
  bool operator==(const Settings&) const = default;
};

// The ten top-level fields in their order (the key order when written and
// the element order of the positional form).
enum class SettingsField : std::uint8_t {
  UiLanguage,
  Theme,
  HistoryEnabled,
  HistoryLimit,
  LastUpdateCheck,
  Dictation,
  Ai,
  Speech,
  LiveTranscript,
  DataProcessingConsent,
};
inline constexpr std::size_t kSettingsFieldCount = 10;
std::string_view key_of(SettingsField field);
// Exact, case-sensitive; none for any other key (which is skipped).
std::optional<SettingsField> settings_field_key(std::string_view key);

// Reads one top-level field's value into `settings`; the error is the
// reason the value is refused.
Status<std::string> read_settings_field(SettingsField field, const Json& value, Settings& settings);

// The whole text of "settings.json" → the record, or the reader's message
// (with line and column).
Result<Settings, std::string> deserialize_settings(std::string_view bytes);
// An already parsed value (the "settings" argument) → the record, or the
// reader's message. Exactly as strict as the file reader.
Result<Settings, std::string> settings_from_value(const Json& value);

// The lenient reading of the sub-records: never fails; a value that is not
// an object gives the defaults, a member its field refuses keeps that
// field's default, unknown members are ignored.
enum class SubRecord : std::uint8_t { Dictation, Ai, Speech };
DictationSettings read_dictation_settings(const Json& value);
AiSettings read_ai_settings(const Json& value);
SpeechSettings read_speech_settings(const Json& value);
// The same three readers by kind, writing into the matching member.
void read_lenient_record(const Json& value, SubRecord kind, Settings& settings);

// The field rules of the sub-records; none of them refuses a value, a value
// they cannot use gives the field's default.
SttProvider read_stt_provider(const Json& value);
// A KNOWN_LOCALES entry in its table form, or none (written "auto").
std::optional<std::string> read_spoken_language(const Json& value);
LlmProvider read_llm_provider(const Json& value);
ResponseLanguage read_response_language(const Json& value);
bool read_auto_summary(const Json& value);
TtsProvider read_tts_provider(const Json& value);

// An object gives its string members (others dropped); anything else an
// empty map.
TextMap read_string_map(const Json& value);
// true and false give themselves; everything else false.
bool read_lenient_bool(const Json& value);
// A number as a 32-bit float clamped to 0.25..4.0; 1.0 for zero, a negative
// or out-of-range number and any non-number.
float read_speech_speed(const Json& value);
// The vocabulary list: elements that are not objects with a string "term"
// are skipped.
std::vector<VocabularyTerm> read_vocabulary(const Json& value);

// Brings every models entry whose key names a dictation service into the
// form that service accepts; other keys are left alone.
void normalize_dictation_models(DictationSettings& dictation);

// The record as a JSON value in the written key order.
Json settings_to_value(const Settings& settings);
// The compact command form (settings_get, settings_set, consent_set).
std::string settings_to_json(const Settings& settings);
// The pretty file form: two-space indent, no final line break. The error is
// the writer's message (text that is not UTF-8).
Result<std::string, std::string> settings_to_file_text(const Settings& settings);

}  // namespace talvio::desktop
