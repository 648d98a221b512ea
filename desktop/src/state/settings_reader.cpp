// The reader of the text of "settings.json". nlohmann's parser checks the
// syntax; this event handler adds what raw text can fail beyond that: a
// byte-order mark, nesting deeper than 127 levels, a known top-level key given
// twice, and a top-level value that is neither an object nor an array. Each
// known field's value is built as a small tree and read by the same field
// rules as the command argument, as soon as it is complete, so the first
// failure ends the reading. Values of unknown top-level keys are only
// checked for syntax and never built, which is why they have no depth limit.
#include <cstddef>
#include <iterator>

#include "state/settings.hpp"

namespace talvio::desktop {

namespace {

constexpr std::size_t kMaxDepth = 127;

// The input as nlohmann reads it, with the number of bytes consumed so far
// published, so that errors found by the handler can name a position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char* base, std::size_t* consumed)
      : at_(at), base_(base), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *consumed_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* base_;
  std::size_t* consumed_;
};

// " at line {} column {}" for a byte offset: lines counted from 1, columns
// are the bytes read on that line.
std::string position_text(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// nlohmann's message without its "[json.exception…] parse error at …: "
// prefix; the position is added in our own form.
std::string syntax_message(const std::string& what) {
  auto marker = what.find("parse error");
  if (marker != std::string::npos) {
    auto colon = what.find(": ", marker);
    if (colon != std::string::npos) return what.substr(colon + 2);
  }
  return what;
}

class SettingsHandler {
 public:
  SettingsHandler(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

  Settings& settings() { return settings_; }
  const std::string& error() const { return error_; }

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return number(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return number(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return number(Json(value)); }
  bool string(Json::string_t& value) { return scalar(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return start(Json::object(), Form::Object); }
  bool start_array(std::size_t) { return start(Json::array(), Form::Array); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(Json::string_t& key) {
    if (skip_depth_ > 0) return true;
    if (depth_ == 1) {
      auto field = settings_field_key(key);
      if (!field) {
        skip_next_ = true;
        return true;
      }
      auto index = static_cast<std::size_t>(*field);
      if (seen_[index]) return fail("duplicate field `" + key + "`");
      seen_[index] = true;
      field_ = *field;
      return true;
    }
    // Inside a field's value a repeated key counts with its last value.
    keys_.back() = std::move(key);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = syntax_message(ex.what()) + position_text(text_, position);
    return false;
  }

 private:
  enum class Form { Object, Array };

  bool fail(std::string message) {
    error_ = std::move(message) + position_text(text_, *consumed_ - lookahead_);
    return false;
  }

  // The lexer ends a number only on the character after it, which it has
  // already read; positions of a number's errors leave that character out.
  bool number(Json value) {
    std::size_t at = *consumed_;
    char last = at > 0 ? text_[at - 1] : '0';
    bool in_number = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' ||
                     last == '+' || last == '-';
    lookahead_ = in_number ? 0 : 1;
    bool accepted = scalar(std::move(value));
    lookahead_ = 0;
    return accepted;
  }

  // A value that stands directly in the top-level object or array starts a
  // field: the next element in the positional form.
  bool begin_field() {
    if (form_ == Form::Array) {
      if (elements_ == kSettingsFieldCount) {
        return fail("invalid length " + std::to_string(elements_ + 1) +
                    ", expected struct Settings with 10 elements");
      }
      field_ = static_cast<SettingsField>(elements_++);
    }
    return true;
  }

  bool finish_field(const Json& value) {
    auto read = read_settings_field(field_, value, settings_);
    if (!read.ok()) return fail(std::move(read).error());
    return true;
  }

  Json* add(Json value) {
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[keys_.back()];
    slot = std::move(value);
    return &slot;
  }

  bool scalar(Json value) {
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    if (depth_ == 0) return fail(type_error(value));
    if (depth_ == 1) return begin_field() && finish_field(value);
    add(std::move(value));
    return true;
  }

  bool start(Json container, Form form) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      skip_depth_ = 1;
      return true;
    }
    if (depth_ == 0) {
      depth_ = 1;
      form_ = form;
      return true;
    }
    if (depth_ + 1 > kMaxDepth) return fail("recursion limit exceeded");
    ++depth_;
    if (depth_ == 2) {
      if (!begin_field()) return false;
      value_ = std::move(container);
      stack_.assign(1, &value_);
    } else {
      stack_.push_back(add(std::move(container)));
    }
    keys_.emplace_back();
    return true;
  }

  bool end() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (depth_ == 1) {
      depth_ = 0;
      return true;
    }
    stack_.pop_back();
    keys_.pop_back();
    --depth_;
    if (depth_ == 1) return finish_field(value_);
    return true;
  }

  static std::string type_error(const Json& value) {
    std::string kind = value.is_null()      ? "null"
                       : value.is_boolean() ? "boolean"
                       : value.is_string()  ? "string"
                                            : "number";
    return "invalid type: " + kind + ", expected struct Settings";
  }

  std::string_view text_;
  const std::size_t* consumed_;
  Settings settings_;
  std::string error_;

  std::size_t lookahead_ = 0;
  std::size_t depth_ = 0;  // open containers that are read, the top one included
  Form form_ = Form::Object;
  std::array<bool, kSettingsFieldCount> seen_{};
  std::size_t elements_ = 0;
  SettingsField field_ = SettingsField::UiLanguage;

  bool skip_next_ = false;     // the next value belongs to an unknown key
  std::size_t skip_depth_ = 0;  // open containers of a skipped value

  Json value_;                  // the field value being built
  std::vector<Json*> stack_;    // its open containers
  std::vector<std::string> keys_;  // the pending key of each open container
};

}  // namespace

Result<Settings, std::string> deserialize_settings(std::string_view bytes) {
  // nlohmann silently skips a byte-order mark; the file must begin with the
  // value or JSON white space.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    return err(std::string("expected value") + position_text(bytes, 1));
  }
  std::size_t consumed = 0;
  SettingsHandler handler(bytes, &consumed);
  const char* base = bytes.data();
  CountingIterator first(base, base, &consumed);
  CountingIterator last(base + bytes.size(), base, &consumed);
  bool ok = Json::sax_parse(first, last, &handler, nlohmann::detail::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    std::string error = handler.error();
    if (error.empty()) error = "the settings could not be read";
    return err(std::move(error));
  }
  return std::move(handler.settings());
}

}  // namespace talvio::desktop
