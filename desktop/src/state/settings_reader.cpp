// The reader of the text of "settings.json", on the strict pull reader: it
// refuses a byte-order mark, trailing text and nesting deeper than 127 levels
// with line and column. On top of it: a known top-level key given twice is
// refused, the values of unknown keys are skipped (checked for syntax only,
// so without a depth limit), and each known field's value is read as a small
// tree (repeated keys inside a settings group counting with their last value,
// anywhere else refused) and handed to
// the same field rules as the command argument. The first failure ends the
// reading.
#include <array>

#include "json/reader.hpp"
#include "state/settings.hpp"

namespace talvio::desktop {

namespace {

// A known field's value and its rule; a refusal is reported at the value.
json::ReadStatus read_field(json::Reader& reader, SettingsField field, Settings& settings) {
  // The groups are read leniently, field by field; every other value is one
  // thing (a variant given as a one-key object included), so a key given
  // twice there would hide what the file really says.
  const bool group = field == SettingsField::Dictation || field == SettingsField::Ai ||
                     field == SettingsField::Speech || field == SettingsField::LiveTranscript;
  auto value = reader.read_value(group ? json::DuplicateKeys::keep_last : json::DuplicateKeys::reject);
  if (!value.ok()) return err(std::move(value).error());
  auto read = read_settings_field(field, value.value(), settings);
  if (!read.ok()) return err(reader.error_at_last(std::move(read).error()));
  return {};
}

json::ReadStatus read_object_form(json::Reader& reader, Settings& settings) {
  if (auto begun = reader.begin_object("struct Settings"); !begun.ok()) return begun;
  std::array<bool, kSettingsFieldCount> seen{};
  for (;;) {
    auto key = reader.next_key();
    if (!key.ok()) return err(std::move(key).error());
    if (!key.value()) return {};
    const std::string& name = *key.value();
    auto field = settings_field_key(name);
    if (!field) {
      if (auto skipped = reader.skip_value(); !skipped.ok()) return skipped;
      continue;
    }
    auto index = static_cast<std::size_t>(*field);
    if (seen[index]) return err(reader.error_at_last("duplicate field `" + name + "`"));
    seen[index] = true;
    if (auto read = read_field(reader, *field, settings); !read.ok()) return read;
  }
}

json::ReadStatus read_positional_form(json::Reader& reader, Settings& settings) {
  if (auto begun = reader.begin_array("struct Settings"); !begun.ok()) return begun;
  for (std::size_t index = 0;; ++index) {
    auto more = reader.next_element();
    if (!more.ok()) return err(std::move(more).error());
    if (!more.value()) return {};
    if (index == kSettingsFieldCount) {
      return err(reader.error_at_next("invalid length " + std::to_string(index + 1) +
                                      ", expected struct Settings with 10 elements"));
    }
    if (auto read = read_field(reader, static_cast<SettingsField>(index), settings); !read.ok()) return read;
  }
}

}  // namespace

Result<Settings, std::string> deserialize_settings(std::string_view bytes) {
  json::Reader reader(bytes);
  Settings settings;
  json::ReadStatus read = reader.peek() == json::Reader::Kind::array ? read_positional_form(reader, settings)
                                                                     : read_object_form(reader, settings);
  if (read.ok()) read = reader.finish();
  if (!read.ok()) return err(read.error().message());
  return settings;
}

}  // namespace talvio::desktop
