/*
 * Answers the page's AI commands: running an action on a text, summarising a text, and listing a
 * service's models. The two text commands read their arguments, take the settings and the
 * assistant in one step through ai_context, and then await the work; the model list needs the
 * service's key instead of an assistant. A failure at one step ends the command with that step's
 * answer.
 */
#include "commands/ai.hpp"

#include "commands/keys.hpp"
#include "llm/action.hpp"
#include "llm/assistant.hpp"
#include "llm/models.hpp"
#include "llm/summary.hpp"
#include "services/services.hpp"
#include "state/app_state.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio::desktop::commands {

namespace {

// Consent and the automatic summary setting are not among the choices; the commands pass them on
// separately.
AiChoices choices_of(const AiSettings& settings) {
  AiChoices c;
  c.provider = settings.provider;
  c.models = settings.models;
  c.response_language = settings.response_language;
  return c;
}

// Does not fail: 7, null or an unknown name all give Mistral. It returns a Result only to fit
// Args::required, which still refuses a missing key.
Result<LlmProvider, std::string> read_llm_provider_leniently(const Json& value) {
  // Anything but one of the four names means the default service.
  if (value.is_string()) {
    auto parsed = parse_llm_provider(value.get_ref<const std::string&>());
    if (parsed.ok()) return *parsed;
  }
  return LlmProvider::Mistral;
}

// Services is published before any command runs; without an assistant the
// build lacks the subsystem, which is a set-up fault, not the user's.
Answer no_assistant() { return answer_of(CommandError(TaskFailed{"the AI actions are not set up"})); }

// What both AI commands work with: the settings of this moment and the
// assistant.
struct AiContext {
  // A snapshot, so a change of the settings during a request does not affect that request.
  Settings settings;
  // Shared, so the assistant stays alive while the command is suspended.
  std::shared_ptr<Assistant> assistant;
};

Result<AiContext, Answer> ai_context(AppHandle& app) {
  auto state = need_app_state(app);
  if (!state.ok()) return err(state.error());
  auto services = need_services(app);
  if (!services.ok()) return err(services.error());
  std::shared_ptr<Assistant> assistant = services.value()->assistant;
  if (!assistant) return err(no_assistant());
  return AiContext{settings_snapshot(*state.value()), std::move(assistant)};
}

}  // namespace

awaitable<Answer> ai_run(AppHandle& app, Args args) {
  auto action = args.required<Action>("action", read_action);
  if (!action.ok()) co_return action.error();
  auto text = args.required<std::string>("text", read_text);
  if (!text.ok()) co_return text.error();
  auto context = ai_context(app);
  if (!context.ok()) co_return context.error();
  const Settings& settings = context->settings;
  Assistant& assistant = *context->assistant;
  auto result = co_await run_action(app.runtime(), assistant, std::move(action).value(), std::move(text).value(),
                                    settings.data_processing_consent, choices_of(settings.ai));
  if (!result.ok()) co_return answer_of(CommandError(std::move(result).error()));
  co_return Answer::ok(result->to_json());
}

awaitable<Answer> ai_summary(AppHandle& app, Args args) {
  auto text = args.required<std::string>("text", read_text);
  if (!text.ok()) co_return text.error();
  auto context = ai_context(app);
  if (!context.ok()) co_return context.error();
  const Settings& settings = context->settings;
  Assistant& assistant = *context->assistant;
  auto result = co_await make_summary(app.runtime(), assistant, std::move(text).value(), settings.ai.auto_summary,
                                      settings.data_processing_consent, choices_of(settings.ai));
  if (!result.ok()) co_return answer_of(CommandError(std::move(result).error()));
  // A success without a summary is answered as null, so the page can tell it from an error.
  if (!*result) co_return answer_null();
  co_return Answer::ok((*result)->to_json());
}

awaitable<Answer> llm_models(AppHandle& app, Args args) {
  auto provider_arg = args.required<LlmProvider>("provider", read_llm_provider_leniently);
  if (!provider_arg.ok()) co_return provider_arg.error();
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  const LlmProvider provider = *provider_arg;

  // The key is needed for every service, also for Gemini's fixed list.
  auto key = co_await read_group_key(app, key_group(provider));
  if (!key.ok()) co_return answer_of(key.error());
  // Held in the coroutine's frame, so it lasts through the wait for the list.
  ProviderAccess access = services.value()->providers;
  auto models = co_await list_llm_models(access, provider, std::move(key).value());
  if (!models.ok()) co_return answer_of(CommandError(std::move(models).error()));
  Json list = Json::array();
  for (auto& id : *models) list.push_back(std::move(id));
  // Compact, with non-ASCII characters left as they are. An id that is not valid UTF-8 gets
  // replacement characters; the default error handler would throw here.
  co_return Answer::ok(list.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace talvio::desktop::commands
