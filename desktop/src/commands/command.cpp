/*
 * Turns JSON arguments into typed values and results into answers. Failures take two forms: a
 * CommandError goes out as JSON, while a bad argument or an unmanaged record goes out as plain
 * text. The readers check the JSON type strictly and return only a reason; Args adds the key and
 * the command name.
 */
#include "commands/command.hpp"

#include "json/describe.hpp"

namespace talvio::desktop {

namespace {

std::string invalid_type(const Json& value, std::string_view expected) {
  return json::invalid_type_text(value, expected);
}

}  // namespace

Answer answer_of(const CommandResult& result) {
  // The value is already JSON text and is passed on as it stands.
  if (result.ok()) return Answer::ok(result.value());
  return answer_of(result.error());
}

Answer answer_of(const CommandError& error) { return Answer::error(command_error_json(error)); }

Answer answer_null() { return Answer::ok("null"); }

Result<std::string, std::string> read_text(const Json& value) {
  if (!value.is_string()) return err(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<std::uint64_t, std::string> read_u64(const Json& value) {
  // A negative number is refused, and so is 3.0, which the parser stores as a float; nothing is
  // converted.
  if (!value.is_number_unsigned()) return err(invalid_type(value, "u64"));
  return value.get<std::uint64_t>();
}

Result<bool, std::string> read_bool(const Json& value) {
  if (!value.is_boolean()) return err(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<KeyGroup, std::string> read_key_group(const Json& value) {
  if (!value.is_string()) return err(invalid_type(value, "a key group"));
  const auto& text = value.get_ref<const std::string&>();
  if (auto group = key_group_from_text(text)) return *group;
  return err("unknown variant `" + text +
             "`, expected one of `openai`, `google`, `mistral`, `elevenlabs`, `anthropic`");
}

Answer Args::invalid(std::string_view key, const std::string& reason) const {
  return Answer::plain("invalid args `" + std::string(key) + "` for command `" + name_ + "`: " + reason);
}

Args Args::unreadable(std::string name, std::string reason, std::uint64_t page, std::uint64_t arrival) {
  // The empty object only fills the place: the stored reason makes required() and optional() fail
  // before they look up a key.
  Args args(std::move(name), Json::object(), page, arrival);
  args.unreadable_ = std::move(reason);
  return args;
}

Result<std::shared_ptr<AppState>, Answer> need_app_state(const AppHandle& app) {
  if (auto state = app.app_state()) return state;
  return err(Answer::plain("state() called before manage() for talvio_desktop_lib::state::AppState"));
}

Result<std::shared_ptr<Services>, Answer> need_services(const AppHandle& app) {
  if (auto services = app.services()) return services;
  return err(Answer::plain("state() called before manage() for talvio_desktop_lib::services::Services"));
}

}  // namespace talvio::desktop
