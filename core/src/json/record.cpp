/*
 * Turns a value-set name, given as a string or as the only key of an object, into its index
 * through one shared lookup, and words the errors for unknown names and short record arrays.
 */
#include "json/record.hpp"

namespace talvio::json {

namespace detail {

std::string length_text(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

}  // namespace detail

namespace {

std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  std::string s = names.size() == 1 ? "`" : "one of `";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += "`, `";
    s += names[i];
  }
  return s + "`";
}

// Must run right after the name is consumed, because the error takes its position from the last
// token read.
ReadResult<std::size_t> match_name(Reader& r, std::span<const std::string_view> names, const std::string& got) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == got) return i;
  }
  return err(r.error_at_last("unknown variant `" + got + "`, expected " + one_of(names)));
}

}  // namespace

ReadResult<std::size_t> read_variant(Reader& r, std::span<const std::string_view> names, std::string_view expected,
                                     bool allow_unit_map) {
  const Reader::Kind kind = r.peek();
  if (kind == Reader::Kind::string) {
    auto s = r.read_string();
    if (!s) return err(std::move(s).error());
    return match_name(r, names, *s);
  }
  // A malformed value (kind invalid) also ends here, and invalid_type then gives its syntax error.
  if (kind != Reader::Kind::object || !allow_unit_map) return err(r.invalid_type(expected));

  if (auto s = r.begin_object(expected); !s) return err(std::move(s).error());
  auto k = r.next_key();
  if (!k) return err(std::move(k).error());
  if (!*k) return err(r.error_at_last("expected a map with a single key"));
  auto index = match_name(r, names, **k);
  if (!index) return index;
  // A value other than null stays unconsumed, so invalid_type can still describe it.
  if (!r.take_null()) return err(r.invalid_type("unit"));
  // On success this consumes the closing brace, leaving the reader just past the object.
  auto end = r.next_key();
  if (!end) return err(std::move(end).error());
  if (*end) return err(r.error_at_last("expected a map with a single key"));
  return index;
}

}  // namespace talvio::json
