/*
 * Turns the settings record into JSON and back, with two degrees of strictness on reading.
 * settings_from_value finds the field for a member's key, or for an array element's position, and
 * read_settings_field passes the value to the reader for its kind. A refused top-level value ends
 * the whole reading with an error, while bad members inside the dictation, ai and speech records
 * fall back without one. Writing builds one value in settings_to_value and dumps it either compact
 * or indented for the file. The text_of names serve both directions, so renaming one also changes
 * which stored files can be read.
 */
#include "state/settings.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "json/describe.hpp"
#include "providers/provider.hpp"

namespace talvio::desktop {

namespace {

std::string invalid_type(const Json& value, std::string_view expected) {
  return json::invalid_type_text(value, expected);
}

// Builds the tail of an "unknown variant" message from the same table the search uses, so the two
// cannot differ. For kThemes it gives: expected one of `system`, `light` or `dark`.
template <class E, std::size_t N>
std::string expected_variants(const std::array<E, N>& all) {
  std::string text = "expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text += i + 1 == N ? " or " : ", ";
    text += "`" + std::string(text_of(all[i])) + "`";
  }
  return text;
}

// These tables decide what can be read back: a new enum value with a text_of name but no entry
// here would be written and then refused on the next load. Their order is also the order in the
// error texts.
constexpr std::array<UiLanguage, 3> kUiLanguages = {UiLanguage::De, UiLanguage::En, UiLanguage::Es};
constexpr std::array<Theme, 3> kThemes = {Theme::System, Theme::Light, Theme::Dark};
constexpr std::array<CopyAfter, 3> kCopyAfter = {CopyAfter::Off, CopyAfter::Dictation, CopyAfter::Field};

// The comparison is exact, so "Dark" does not match "dark". The tables hold a handful of entries,
// which a plain scan covers.
template <class E, std::size_t N>
std::optional<E> find_variant(const std::array<E, N>& all, std::string_view text) {
  for (E value : all) {
    if (text_of(value) == text) return value;
  }
  return std::nullopt;
}

// A value-set name as a string, or as an object whose only member is that
// name with the value null. The second form is accepted by the top-level
// fields and by "copyAfter"; no writer produces it.
template <class E, std::size_t N>
Result<E, std::string> read_variant(const Json& value, const std::array<E, N>& all,
                                    std::string_view what) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto found = find_variant(all, text)) return *found;
    return err("unknown variant `" + text + "`, " + expected_variants(all));
  }
  if (value.is_object()) {
    // Checked before begin() is used, since an empty object has no first member to look at.
    if (value.size() != 1) return err(std::string("invalid type: map, expected ") + std::string(what));
    auto only = value.begin();
    const std::string& key = only.key();
    const Json& inner = only.value();
    auto found = find_variant(all, key);
    if (!found) return err("unknown variant `" + key + "`, " + expected_variants(all));
    // The name is judged before its value: {"dark": null} gives Dark, {"dark": 1} is refused for
    // the 1, and {"blue": 1} for the name.
    if (!inner.is_null()) return err(invalid_type(inner, "unit variant"));
    return *found;
  }
  return err(invalid_type(value, what));
}

// Only unsigned integers that fit the type; never a fraction, even 25.0.
template <class T>
Result<T, std::string> read_unsigned(const Json& value, std::string_view what) {
  // The JSON parser stores a whole number without a minus sign as unsigned, so 25 comes in here. A
  // Json built in code from a signed int does not, even when it is positive, and is refused below.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    // Compared at full 64-bit width before the cast, which would otherwise wrap: for a 16-bit T,
    // 65561 would turn into 25 and pass as a valid history limit.
    if (number > std::numeric_limits<T>::max()) {
      return err("invalid value: integer `" + std::to_string(number) + "`, expected " + std::string(what));
    }
    return static_cast<T>(number);
  }
  // Unsigned values also answer true here but have returned above, so this branch is left with
  // signed ones such as -1. Fractions go on to the type error.
  if (value.is_number_integer()) {
    return err("invalid value: integer `" + value.dump() + "`, expected " + std::string(what));
  }
  return err(invalid_type(value, what));
}

// The optional texts of the dictation record: a string, or null for none;
// anything else is refused.
Result<std::optional<std::string>, std::string> read_optional_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return err(invalid_type(value, "a string"));
}

// A float in the shortest decimal form that reads back as the same 32-bit
// value. nlohmann writes floats widened to double (1.1f would come out as
// 1.100000023841858), so the value is carried as the double nearest to that
// decimal, which nlohmann then writes in the same short form ("1.0" for one).
Json float_value(float number) {
  char buffer[64];
  // to_chars writes no terminating zero; `end` marks where the text stops and bounds the parse
  // below.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  if (ec != std::errc()) return Json(static_cast<double>(number));
  // from_chars, unlike strtod, ignores the locale: under a locale with a
  // decimal comma strtod would read "1.1" as 1.
  double nearest = static_cast<double>(number);
  // On failure from_chars leaves `nearest` as it was, so the widened value set beforehand is the
  // fallback.
  std::from_chars(buffer, end, nearest);
  return Json(nearest);
}

Json optional_text_value(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Starting from Json::object() makes an empty map come out as {}; a default Json would stay null.
Json map_value(const TextMap& map) {
  Json object = Json::object();
  for (const auto& [key, text] : map) object[key] = text;
  return object;
}

Json dictation_value(const DictationSettings& d) {
  // Made an array explicitly for the same reason: with no terms the file holds [], not null.
  Json vocabulary = Json::array();
  for (const VocabularyTerm& term : d.vocabulary) {
    Json variants = Json::array();
    for (const std::string& variant : term.variants) variants.push_back(variant);
    Json entry = Json::object();
    entry["term"] = term.term;
    entry["variants"] = std::move(variants);
    entry["fuzzy"] = term.fuzzy;
    vocabulary.push_back(std::move(entry));
  }
  Json object = Json::object();
  object["provider"] = text_of(d.provider);
  object["models"] = map_value(d.models);
  // No language is written as the word "auto", while the absent texts around it are written as
  // null. read_spoken_language turns a null or an unknown text back into none.
  object["language"] = d.language ? Json(*d.language) : Json("auto");
  object["inputDevice"] = optional_text_value(d.input_device);
  object["inputDeviceName"] = optional_text_value(d.input_device_name);
  object["vocabulary"] = std::move(vocabulary);
  object["speakers"] = d.speakers;
  object["shortcut"] = optional_text_value(d.shortcut);
  object["copyAfter"] = text_of(d.copy_after);
  return object;
}

Json ai_value(const AiSettings& ai) {
  Json object = Json::object();
  object["provider"] = text_of(ai.provider);
  object["models"] = map_value(ai.models);
  object["responseLanguage"] = text_of(ai.response_language);
  object["autoSummary"] = ai.auto_summary;
  return object;
}

Json speech_value(const SpeechSettings& speech) {
  Json object = Json::object();
  object["provider"] = text_of(speech.provider);
  object["voices"] = map_value(speech.voices);
  object["speed"] = float_value(speech.speed);
  return object;
}

// The position of a key is the number of its SettingsField: key_of, settings_field_key and the
// array form in settings_from_value all cast between the two. Reordering this list or the enum
// alone would send values to the wrong field. The same spellings are repeated in settings_to_value
// and must agree.
constexpr std::array<std::string_view, kSettingsFieldCount> kFieldKeys = {
    "uiLanguage", "theme",  "historyEnabled", "historyLimit",   "lastUpdateCheck",
    "dictation",  "ai",     "speech",         "liveTranscript", "dataProcessingConsent"};

}  // namespace

// The switch has no default label, so a compiler can warn when a new value lacks its case. The
// return after it serves a number outside the enum, as in the other text_of functions.
std::string_view text_of(UiLanguage value) {
  switch (value) {
    case UiLanguage::De: return "de";
    case UiLanguage::En: return "en";
    case UiLanguage::Es: return "es";
  }
  return "en";
}

std::string_view text_of(Theme value) {
  switch (value) {
    case Theme::System: return "system";
    case Theme::Light: return "light";
    case Theme::Dark: return "dark";
  }
  return "system";
}

std::string_view text_of(ResponseLanguage value) {
  switch (value) {
    case ResponseLanguage::Auto: return "auto";
    case ResponseLanguage::De: return "de";
    case ResponseLanguage::En: return "en";
    case ResponseLanguage::Es: return "es";
  }
  return "auto";
}

std::string_view text_of(CopyAfter value) {
  switch (value) {
    case CopyAfter::Off: return "off";
    case CopyAfter::Dictation: return "dictation";
    case CopyAfter::Field: return "field";
  }
  return "off";
}

// This number is what the file stores, with 0 standing for no limit. It must stay the inverse of
// parse_history_limit, or a saved limit would be refused or changed on the next load.
std::uint16_t history_limit_number(HistoryLimit limit) {
  switch (limit) {
    case HistoryLimit::Ten: return 10;
    case HistoryLimit::TwentyFive: return 25;
    case HistoryLimit::Fifty: return 50;
    case HistoryLimit::All: return 0;
  }
  return 25;
}

// All becomes none here rather than 0, which a caller counting entries could take for "keep
// nothing".
std::optional<std::size_t> history_limit_count(HistoryLimit limit) {
  if (limit == HistoryLimit::All) return std::nullopt;
  return history_limit_number(limit);
}

Result<HistoryLimit, std::string> parse_history_limit(std::uint16_t number) {
  switch (number) {
    case 0: return HistoryLimit::All;
    case 10: return HistoryLimit::Ten;
    case 25: return HistoryLimit::TwentyFive;
    case 50: return HistoryLimit::Fifty;
    default: return err("history limit must be 0, 10, 25 or 50, got " + std::to_string(number));
  }
}

// The result views the table's entry and not `text`, so the caller gets the table's spelling
// whatever case was given. Only A to Z are folded, by hand, which keeps the process locale out of
// the comparison.
std::optional<std::string_view> match_known_locale(std::string_view text) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::string_view entry : KNOWN_LOCALES) {
    // Equal lengths are what make indexing `text` by the entry's positions valid below.
    if (entry.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < entry.size() && same; ++i) same = fold(entry[i]) == fold(text[i]);
    if (same) return entry;
  }
  return std::nullopt;
}

std::string_view key_of(SettingsField field) { return kFieldKeys[static_cast<std::size_t>(field)]; }

std::optional<SettingsField> settings_field_key(std::string_view key) {
  for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
    if (kFieldKeys[i] == key) return static_cast<SettingsField>(i);
  }
  return std::nullopt;
}

// Drops what is not a string and keeps the rest: {"a": "x", "b": 3} gives just a. A value that is
// no object gives an empty map, so a damaged map costs its own entries and not the whole settings.
TextMap read_string_map(const Json& value) {
  TextMap map;
  if (!value.is_object()) return map;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it->is_string()) map[it.key()] = it->get<std::string>();
  }
  return map;
}

// Anything but a JSON true is false, including 1 and "true".
bool read_lenient_bool(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// Values that are no speed give 1.0, while a real speed out of range is moved to the nearer bound:
// 0 gives 1.0, 0.1 gives 0.25 and 9 gives 4.0.
float read_speech_speed(const Json& value) {
  if (!value.is_number()) return 1.0f;
  const double number = value.get<double>();
  // Zero and negatives are no speed. Converting a double beyond the float
  // range is undefined, so the rounding is done by hand there: up to half a
  // unit in the last place above the largest float it rounds down to it,
  // from there on the float would be infinite, which is no speed either.
  constexpr double kMax = std::numeric_limits<float>::max();
  // The largest float is 2^128 - 2^104 and its neighbour below is 2^104 away, so half a step is
  // 2^103. A double holds the sum exactly.
  const double kRoundsToInfinity = kMax + std::ldexp(1.0, 103);
  // Written as a negated comparison so that NaN is caught too. The bound itself counts as infinite
  // because a tie there rounds to even, which is upwards.
  if (!(number > 0.0) || number >= kRoundsToInfinity) return 1.0f;
  const float speed = number > kMax ? std::numeric_limits<float>::max() : static_cast<float>(number);
  // A positive number too small for a float rounds to zero.
  if (!(speed > 0.0f)) return 1.0f;
  // Clamping comes after the checks for no speed, so 1e38 ends at 4.0 while 1e39, beyond the float
  // range, has already returned 1.0.
  if (speed < 0.25f) return 0.25f;
  if (speed > 4.0f) return 4.0f;
  return speed;
}

// Terms are judged one by one: a refused element is skipped and the others stay in their order.
// This loop does not merge duplicates.
std::vector<VocabularyTerm> read_vocabulary(const Json& value) {
  std::vector<VocabularyTerm> terms;
  if (!value.is_array()) return terms;
  for (const Json& element : value) {
    // The shared reading of one term works on the sorted-key DOM type.
    if (auto term = talvio::vocabulary_term_from_value(nlohmann::json(element))) terms.push_back(std::move(*term));
  }
  return terms;
}

// Cannot fail: a wrong type or unknown name gives the fallback provider below. The readers for the
// other two provider kinds work the same way.
SttProvider read_stt_provider(const Json& value) {
  if (value.is_string()) {
    if (auto p = parse_stt_provider(value.get_ref<const std::string&>()); p.ok()) return *p;
  }
  return SttProvider::Mistral;
}

// None covers both a value that is no string and a locale missing from the table, so an unknown
// language does not block loading.
std::optional<std::string> read_spoken_language(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  if (auto entry = match_known_locale(value.get_ref<const std::string&>())) return std::string(*entry);
  return std::nullopt;
}

LlmProvider read_llm_provider(const Json& value) {
  if (value.is_string()) {
    if (auto p = parse_llm_provider(value.get_ref<const std::string&>()); p.ok()) return *p;
  }
  return LlmProvider::Mistral;
}

ResponseLanguage read_response_language(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Auto is left out of the search because the fallback gives it anyway. The match is exact, so
    // "DE" also ends as Auto.
    for (ResponseLanguage lang : {ResponseLanguage::De, ResponseLanguage::En, ResponseLanguage::Es}) {
      if (text_of(lang) == text) return lang;
    }
  }
  return ResponseLanguage::Auto;
}

// The fallback is true, the opposite of read_lenient_bool, so the two cannot be swapped: "no" as a
// string leaves the summary on.
bool read_auto_summary(const Json& value) { return value.is_boolean() ? value.get<bool>() : true; }

TtsProvider read_tts_provider(const Json& value) {
  if (value.is_string()) {
    if (auto p = parse_tts_provider(value.get_ref<const std::string&>()); p.ok()) return *p;
  }
  return TtsProvider::Mistral;
}

// Every member is taken exactly when its field accepts the value; the
// refused ones keep the default. This is the effect of trying the members one
// at a time against the defaults, without building the trial objects.
DictationSettings read_dictation_settings(const Json& value) {
  DictationSettings d;
  // A value that is no object, null included, gives the complete default record. Unknown keys
  // inside an object match no branch below and are passed over.
  if (!value.is_object()) return d;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "provider") {
      d.provider = read_stt_provider(v);
    } else if (key == "models") {
      d.models = read_string_map(v);
    } else if (key == "language") {
      d.language = read_spoken_language(v);
    } else if (key == "inputDevice") {
      // Null is an accepted value and clears the text; a number, say, is refused and leaves the
      // default in place.
      if (auto text = read_optional_text(v); text.ok()) d.input_device = *text;
    } else if (key == "inputDeviceName") {
      if (auto text = read_optional_text(v); text.ok()) d.input_device_name = *text;
    } else if (key == "vocabulary") {
      d.vocabulary = read_vocabulary(v);
    } else if (key == "speakers") {
      d.speakers = read_lenient_bool(v);
    } else if (key == "shortcut") {
      if (auto text = read_optional_text(v); text.ok()) d.shortcut = *text;
    } else if (key == "copyAfter") {
      // The strict reader is used here, but its error is dropped, so an unknown mode keeps the
      // default instead of failing the load.
      if (auto mode = read_variant(v, kCopyAfter, "a copy mode"); mode.ok()) d.copy_after = *mode;
    }
  }
  return d;
}

// These member readers have no error to report, so a present but unusable value gets its reader's
// own fallback, while an absent one keeps the default of AiSettings. The two should agree when
// either is changed.
AiSettings read_ai_settings(const Json& value) {
  AiSettings ai;
  if (!value.is_object()) return ai;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "provider") {
      ai.provider = read_llm_provider(v);
    } else if (key == "models") {
      ai.models = read_string_map(v);
    } else if (key == "responseLanguage") {
      ai.response_language = read_response_language(v);
    } else if (key == "autoSummary") {
      ai.auto_summary = read_auto_summary(v);
    }
  }
  return ai;
}

SpeechSettings read_speech_settings(const Json& value) {
  SpeechSettings speech;
  if (!value.is_object()) return speech;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "provider") {
      speech.provider = read_tts_provider(v);
    } else if (key == "voices") {
      speech.voices = read_string_map(v);
    } else if (key == "speed") {
      speech.speed = read_speech_speed(v);
    }
  }
  return speech;
}

// The sub-record is replaced as a whole. Members absent from `value` end at their defaults and not
// at what `settings` held before.
void read_lenient_record(const Json& value, SubRecord kind, Settings& settings) {
  switch (kind) {
    case SubRecord::Dictation: settings.dictation = read_dictation_settings(value); break;
    case SubRecord::Ai: settings.ai = read_ai_settings(value); break;
    case SubRecord::Speech: settings.speech = read_speech_settings(value); break;
  }
}

// Reads one top-level value into its field and leaves the field untouched on error. Null clears
// the three optional fields; for theme, historyEnabled and historyLimit it is a type error.
Status<std::string> read_settings_field(SettingsField field, const Json& value, Settings& s) {
  switch (field) {
    case SettingsField::UiLanguage: {
      if (value.is_null()) {
        s.ui_language.reset();
        return {};
      }
      auto lang = read_variant(value, kUiLanguages, "a language");
      if (!lang.ok()) return err(std::move(lang).error());
      s.ui_language = *lang;
      return {};
    }
    case SettingsField::Theme: {
      auto theme = read_variant(value, kThemes, "a theme");
      if (!theme.ok()) return err(std::move(theme).error());
      s.theme = *theme;
      return {};
    }
    case SettingsField::HistoryEnabled:
      if (!value.is_boolean()) return err(invalid_type(value, "a boolean"));
      s.history_enabled = value.get<bool>();
      return {};
    case SettingsField::HistoryLimit: {
      // Two checks in turn: -1 and 25.0 are refused as no u16, 30 passes that and is refused by
      // parse_history_limit, and 25 passes both.
      auto number = read_unsigned<std::uint16_t>(value, "u16");
      if (!number.ok()) return err(std::move(number).error());
      auto limit = parse_history_limit(*number);
      if (!limit.ok()) return err(std::move(limit).error());
      s.history_limit = *limit;
      return {};
    }
    case SettingsField::LastUpdateCheck: {
      if (value.is_null()) {
        s.last_update_check.reset();
        return {};
      }
      auto time = read_unsigned<std::uint64_t>(value, "u64");
      if (!time.ok()) return err(std::move(time).error());
      s.last_update_check = *time;
      return {};
    }
    // The nested records report success whatever they hold: "dictation": 5 resets that record to
    // its defaults and the load goes on.
    case SettingsField::Dictation: read_lenient_record(value, SubRecord::Dictation, s); return {};
    case SettingsField::Ai: read_lenient_record(value, SubRecord::Ai, s); return {};
    case SettingsField::Speech: read_lenient_record(value, SubRecord::Speech, s); return {};
    case SettingsField::LiveTranscript: s.live_transcript = read_lenient_bool(value); return {};
    case SettingsField::DataProcessingConsent:
      if (value.is_null()) {
        s.data_processing_consent.reset();
        return {};
      }
      if (!value.is_boolean()) return err(invalid_type(value, "a boolean or null"));
      s.data_processing_consent = value.get<bool>();
      return {};
  }
  return {};
}

// Starts from the defaults, so fields that are not given keep them. The first refused value
// discards everything read so far; no partly filled record is returned.
Result<Settings, std::string> settings_from_value(const Json& value) {
  Settings settings;
  if (value.is_object()) {
    // A parsed value holds each key once, so only unknown keys and refused
    // values remain to be handled.
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto field = settings_field_key(it.key());
      // Unknown keys are skipped so that they do not make the file invalid. They are not carried
      // in Settings either, so the next save drops them.
      if (!field) continue;
      auto read = read_settings_field(*field, it.value(), settings);
      if (!read.ok()) return err(std::move(read).error());
    }
    return settings;
  }
  // The array form gives the fields by position: ["de", "dark"] sets the language and the theme
  // and leaves the other fields at their defaults.
  if (value.is_array()) {
    // Besides refusing extra elements, this keeps the cast from index to SettingsField below
    // within the known fields.
    if (value.size() > kSettingsFieldCount) {
      return err("invalid length " + std::to_string(value.size()) +
                 ", expected struct Settings with 10 elements");
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto read = read_settings_field(static_cast<SettingsField>(i), value[i], settings);
      if (!read.ok()) return err(std::move(read).error());
    }
    return settings;
  }
  return err(invalid_type(value, "struct Settings"));
}

// Rewrites the model names in place and leaves the keys alone; an entry whose key is no known
// provider keeps its text. Reading does not call this, so whoever loads or replaces settings has
// to.
void normalize_dictation_models(DictationSettings& dictation) {
  for (auto& [key, model] : dictation.models) {
    if (auto provider = parse_stt_provider(key); provider.ok()) model = normalize_stt_model(*provider, model);
  }
}

// Writes every top-level key on each call, with null for an unset optional, so a missing choice is
// stated and reads back as unset.
Json settings_to_value(const Settings& s) {
  Json object = Json::object();
  object["uiLanguage"] = s.ui_language ? Json(text_of(*s.ui_language)) : Json(nullptr);
  object["theme"] = text_of(s.theme);
  object["historyEnabled"] = s.history_enabled;
  object["historyLimit"] = history_limit_number(s.history_limit);
  object["lastUpdateCheck"] = s.last_update_check ? Json(*s.last_update_check) : Json(nullptr);
  object["dictation"] = dictation_value(s.dictation);
  object["ai"] = ai_value(s.ai);
  object["speech"] = speech_value(s.speech);
  object["liveTranscript"] = s.live_transcript;
  object["dataProcessingConsent"] =
      s.data_processing_consent ? Json(*s.data_processing_consent) : Json(nullptr);
  return object;
}

std::string settings_to_json(const Settings& settings) {
  // Texts come from parsed JSON and are valid UTF-8; should one not be, it
  // is answered with replacement characters rather than not at all.
  return settings_to_value(settings).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string, std::string> settings_to_file_text(const Settings& settings) {
  try {
    // Strict handling throws on text that is not valid UTF-8, so damaged text is not silently
    // altered on disk. The catch turns that into an error, and AppState::save then returns before
    // writing, which leaves the existing file as it was.
    return settings_to_value(settings).dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return err(std::string(e.what()));
  }
}

}  // namespace talvio::desktop
