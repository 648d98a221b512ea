// Typed records: declare a struct's JSON fields once, then read it strictly
// from outside JSON and write it in its exact form.
//
//   namespace talvio::openai {
//   struct RawUsage { std::optional<double> seconds; };
//   struct RawAnswer {
//     std::string text;
//     std::optional<std::vector<RawLanguage>> languages;
//     std::optional<RawUsage> usage;
//   };
//   // Found by argument-dependent lookup; the order of the fields is the
//   // key order when writing and the element order of the array form.
//   inline auto json_record(json::tag_t<RawUsage>) {
//     return json::record<RawUsage>("RawUsage", json::field("seconds", &RawUsage::seconds));
//   }
//   inline auto json_record(json::tag_t<RawAnswer>) {
//     return json::record<RawAnswer>("RawAnswer",
//         json::field_or("text", &RawAnswer::text),          // missing: the member's default
//         json::field("languages", &RawAnswer::languages),   // optional: missing is absent
//         json::field("usage", &RawAnswer::usage));
//   }
//   }
//   json::ReadResult<RawAnswer> a = json::read<RawAnswer>(body);
//   if (!a) return err(ProviderError::bad_answer(a.error().message()));
//   std::string out = json::write(*a);                      // compact
//
// Reading rules of every record:
//   - A record is an object, or an array of its field values in field order.
//   - Keys match byte for byte; unknown keys are skipped with their value
//     (which must still be well-formed JSON); a field key given twice fails
//     with "duplicate field `{}`" before its second value is read.
//   - A missing key: `field` of a std::optional member is absent; `field` of
//     any other member fails with "missing field `{}`"; `field_or` takes the
//     default (the member's value in a value-initialised T, or the value
//     given).
//   - Array form: values missing at the end take the default of `field_or`
//     fields; any other missing value fails with "invalid length {n},
//     expected struct {Name} with {N} elements"; extra values fail with
//     "trailing characters".
//   - Null is accepted only by std::optional members (read as absent).
//   - A value of the wrong kind fails with "invalid type: {}, expected {}"
//     ("a string", "f64", "f32", "u64", "a boolean", "a sequence", "a map",
//     "struct {Name}").
//   - The first failure fails the whole record.
//
// Field kinds come from the member type through json::Codec<T>: std::string,
// bool, double, float, integers, std::optional<T>, std::vector<T>,
// std::map<std::string, T>, json::Value, any type with json_record, and any
// type with a Codec specialisation of its own (static `expected()`, `read`,
// `write`). A field may also name its codec explicitly:
//   json::field_or<LenientBool>("liveTranscript", &Settings::live_transcript)
// Value sets (enums) get a codec by specialising json::ValueSetNames.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace talvio::json {

template <class T>
struct tag_t {};
template <class T>
inline constexpr tag_t<T> tag{};

// How a type is read and written. Specialise for own types:
//   static std::string expected();                 // for "expected {}"
//   static ReadResult<T> read(Reader&);
//   static void write(Writer&, const T&);
template <class T>
struct Codec;

template <class T>
concept HasRecord = requires { json_record(tag<T>); };

// ---- field and record descriptors -------------------------------------------

enum class Missing { required, absent, defaulted };

struct NoDefault {};

template <class T, class M, class C, class D>
struct Field {
  using owner_type = T;
  using member_type = M;
  using codec = C;
  std::string_view key;
  M T::*member;
  Missing missing;
  D default_value;
};

namespace detail {
template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};
template <class C, class M>
using codec_for = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
}  // namespace detail

// A field that must be present; for a std::optional member, one that is
// absent when its key is missing (but not in the array form).
template <class C = void, class T, class M>
constexpr auto field(std::string_view key, M T::*member) {
  return Field<T, M, detail::codec_for<C, M>, NoDefault>{
      key, member, detail::is_optional<M>::value ? Missing::absent : Missing::required, NoDefault{}};
}

// A field whose missing key (or missing array value) leaves the member as a
// value-initialised T has it.
template <class C = void, class T, class M>
constexpr auto field_or(std::string_view key, M T::*member) {
  return Field<T, M, detail::codec_for<C, M>, NoDefault>{key, member, Missing::defaulted, NoDefault{}};
}

// A field whose missing key (or missing array value) takes `value`.
template <class C = void, class T, class M, class D>
constexpr auto field_or(std::string_view key, M T::*member, D value) {
  return Field<T, M, detail::codec_for<C, M>, D>{key, member, Missing::defaulted, std::move(value)};
}

template <class T, class... F>
struct Record {
  std::string_view name;
  std::tuple<F...> fields;
};

template <class T, class... F>
auto record(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::owner_type, T> && ...), "every field must belong to the record");
  return Record<T, F...>{name, std::tuple<F...>{std::move(fields)...}};
}

namespace detail {

template <class Tuple, class Fn>
void for_each_indexed(const Tuple& t, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class T, class F>
void apply_default(T& out, const F& f) {
  if constexpr (!std::is_same_v<std::decay_t<decltype(f.default_value)>, NoDefault>) {
    out.*(f.member) = typename F::member_type(f.default_value);
  }
}

std::string length_text(std::string_view name, std::size_t fields);

template <class T, class... F>
ReadResult<T> read_record_object(Reader& r, const Record<T, F...>& rec, const std::string& expected) {
  if (auto s = r.begin_object(expected); !s) return err(std::move(s).error());
  T out{};
  std::array<bool, sizeof...(F)> seen{};
  std::optional<ReadError> failure;
  for (;;) {
    auto k = r.next_key();
    if (!k) return err(std::move(k).error());
    if (!*k) break;
    const std::string& key = **k;
    bool matched = false;
    for_each_indexed(rec.fields, [&](auto idx, const auto& f) {
      if (matched || f.key != key) return;
      matched = true;
      if (seen[idx]) {
        failure = r.error_at_last("duplicate field `" + key + "`");
        return;
      }
      seen[idx] = true;
      using Fd = std::decay_t<decltype(f)>;
      auto v = Fd::codec::read(r);
      if (!v) {
        failure = std::move(v).error();
        return;
      }
      out.*(f.member) = std::move(*v);
    });
    if (failure) return err(std::move(*failure));
    if (!matched) {
      if (auto s = r.skip_value(); !s) return err(std::move(s).error());
    }
  }
  for_each_indexed(rec.fields, [&](auto idx, const auto& f) {
    if (seen[idx] || failure) return;
    switch (f.missing) {
      case Missing::required:
        failure = r.error_at_last("missing field `" + std::string(f.key) + "`");
        break;
      case Missing::absent:
        out.*(f.member) = typename std::decay_t<decltype(f)>::member_type{};
        break;
      case Missing::defaulted:
        apply_default(out, f);
        break;
    }
  });
  if (failure) return err(std::move(*failure));
  return out;
}

template <class T, class... F>
ReadResult<T> read_record_array(Reader& r, const Record<T, F...>& rec, const std::string& expected) {
  if (auto s = r.begin_array(expected); !s) return err(std::move(s).error());
  T out{};
  bool ended = false;
  std::size_t count = 0;
  std::optional<ReadError> failure;
  for_each_indexed(rec.fields, [&](auto, const auto& f) {
    if (failure) return;
    if (!ended) {
      auto more = r.next_element();
      if (!more) {
        failure = std::move(more).error();
        return;
      }
      ended = !*more;
    }
    if (ended) {
      if (f.missing == Missing::defaulted) {
        apply_default(out, f);
      } else {
        failure = r.error_at_last("invalid length " + std::to_string(count) + ", expected " +
                                  length_text(rec.name, sizeof...(F)));
      }
      return;
    }
    using Fd = std::decay_t<decltype(f)>;
    auto v = Fd::codec::read(r);
    if (!v) {
      failure = std::move(v).error();
      return;
    }
    out.*(f.member) = std::move(*v);
    ++count;
  });
  if (failure) return err(std::move(*failure));
  if (!ended) {
    auto more = r.next_element();
    if (!more) return err(std::move(more).error());
    if (*more) return err(r.error_at_next("trailing characters"));
  }
  return out;
}

}  // namespace detail

// Reads a record in either form (what Codec<T> does for record types).
template <class T, class... F>
ReadResult<T> read_record(Reader& r, const Record<T, F...>& rec) {
  const std::string expected = "struct " + std::string(rec.name);
  switch (r.peek()) {
    case Reader::Kind::object: return detail::read_record_object(r, rec, expected);
    case Reader::Kind::array: return detail::read_record_array(r, rec, expected);
    default: return err(r.invalid_type(expected));
  }
}

// Writes every field under its key, in declared order.
template <class T, class... F>
void write_record(Writer& w, const T& value, const Record<T, F...>& rec) {
  w.begin_object();
  detail::for_each_indexed(rec.fields, [&](auto, const auto& f) {
    using Fd = std::decay_t<decltype(f)>;
    w.key(f.key);
    Fd::codec::write(w, value.*(f.member));
  });
  w.end_object();
}

// ---- codecs of the built-in kinds -------------------------------------------

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static ReadResult<std::string> read(Reader& r) { return r.read_string(); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static ReadResult<bool> read(Reader& r) { return r.read_bool(); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static ReadResult<double> read(Reader& r) { return r.read_f64(); }
  static void write(Writer& w, double v) { w.number(v); }
};

template <>
struct Codec<float> {
  static std::string expected() { return "f32"; }
  static ReadResult<float> read(Reader& r) { return r.read_f32(); }
  static void write(Writer& w, float v) { w.number(v); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Codec<T> {
  static std::string expected() { return std::string(detail::integer_name<T>()); }
  static ReadResult<T> read(Reader& r) {
    if constexpr (std::is_signed_v<T>) {
      return r.read_signed<T>();
    } else {
      return r.read_unsigned<T>();
    }
  }
  static void write(Writer& w, T v) { w.number(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static ReadResult<std::optional<T>> read(Reader& r) {
    if (r.take_null()) return std::optional<T>{};
    auto v = Codec<T>::read(r);
    if (!v) return err(std::move(v).error());
    return std::optional<T>{std::move(*v)};
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static ReadResult<std::vector<T>> read(Reader& r) {
    if (auto s = r.begin_array("a sequence"); !s) return err(std::move(s).error());
    std::vector<T> out;
    for (;;) {
      auto more = r.next_element();
      if (!more) return err(std::move(more).error());
      if (!*more) break;
      auto v = Codec<T>::read(r);
      if (!v) return err(std::move(v).error());
      out.push_back(std::move(*v));
    }
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// An object as a map; written with the keys in ascending byte order. A
// repeated key keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  static ReadResult<std::map<std::string, T>> read(Reader& r) {
    if (auto s = r.begin_object("a map"); !s) return err(std::move(s).error());
    std::map<std::string, T> out;
    for (;;) {
      auto k = r.next_key();
      if (!k) return err(std::move(k).error());
      if (!*k) break;
      auto v = Codec<T>::read(r);
      if (!v) return err(std::move(v).error());
      out.insert_or_assign(std::move(**k), std::move(*v));
    }
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

// Any JSON value (a repeated key fails with "duplicate field `{}`").
template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static ReadResult<Value> read(Reader& r) { return r.read_value(DuplicateKeys::reject); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <HasRecord T>
struct Codec<T> {
  static std::string expected() { return "struct " + std::string(json_record(tag<T>).name); }
  static ReadResult<T> read(Reader& r) { return read_record(r, json_record(tag<T>)); }
  static void write(Writer& w, const T& v) { write_record(w, v, json_record(tag<T>)); }
};

// ---- value sets -------------------------------------------------------------

// Reads the name of a value-set member: a string equal to one of `names`
// (byte for byte), or, when `allow_unit_map`, an object with exactly one
// key, a name, whose value is null. Gives the index of the name.
// Errors: "unknown variant `{}`, expected one of `a`, `b`",
// "invalid type: {}, expected {expected}", "invalid type: {}, expected
// unit" (a non-null value in the object form), "expected a map with a
// single key".
ReadResult<std::size_t> read_variant(Reader& r, std::span<const std::string_view> names, std::string_view expected,
                                     bool allow_unit_map = true);

// Specialise for an enum whose values are 0..N-1 to get its Codec:
//   template <> struct json::ValueSetNames<Theme> {
//     static constexpr std::string_view type = "Theme";
//     static constexpr std::array<std::string_view, 3> names{"system", "light", "dark"};
//   };
template <class E>
struct ValueSetNames;

template <class E>
  requires(std::is_enum_v<E> && requires { ValueSetNames<E>::names; })
struct Codec<E> {
  static std::string expected() { return "enum " + std::string(ValueSetNames<E>::type); }
  static ReadResult<E> read(Reader& r) {
    auto i = read_variant(r, ValueSetNames<E>::names, expected());
    if (!i) return err(std::move(i).error());
    return static_cast<E>(*i);
  }
  static void write(Writer& w, E v) { w.string(ValueSetNames<E>::names.at(static_cast<std::size_t>(v))); }
};

// ---- whole texts --------------------------------------------------------------

// Reads a whole JSON text as T: one value, then only white space; string
// values as `values` says.
template <class T>
ReadResult<T> read(std::string_view text, TextValues values, std::size_t max_depth = kDefaultMaxDepth) {
  Reader r(text, values, max_depth);
  auto v = Codec<T>::read(r);
  if (!v) return v;
  if (auto done = r.finish(); !done) return err(std::move(done).error());
  return v;
}

// Reads a whole JSON text as T, strictly.
template <class T>
ReadResult<T> read(std::string_view text, std::size_t max_depth = kDefaultMaxDepth) {
  return read<T>(text, TextValues::strict, max_depth);
}

// Reads an already parsed value as T (errors carry no position).
template <class T, class J>
  requires(std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>)
ReadResult<T> read_value_as(const J& value, std::size_t max_depth = kDefaultMaxDepth) {
  Reader r(value, max_depth);
  return Codec<T>::read(r);
}

template <class T>
void write_to(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
std::string write(const T& v, Style style = Style::compact) {
  Writer w(style);
  Codec<T>::write(w, v);
  return w.take();
}

}  // namespace talvio::json
