/*
 * Carries one AI action from the received text to the service's answer. run_action makes its
 * checks, gets the key through load_ai_key, builds the prompts on the blocking pool, picks the
 * model with ai_model_for and hands everything to llm_complete. Each step that fails ends the
 * coroutine with an AssistantError whose kind names that step.
 */
#include "llm/assistant.hpp"

#include "json/writer.hpp"
#include "llm/chat.hpp"
#include "llm/prompts.hpp"
#include "providers/api_key_read.hpp"
#include "text/unicode.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

std::string ai_model_for(const std::map<std::string, std::string>& models, LlmProvider provider) {
  auto found = models.find(std::string(text_of(provider)));
  if (found != models.end() && !found->second.empty()) return found->second;
  // The default is picked by the enum's numeric value, so DEFAULT_LLM_MODELS must follow the order
  // of LlmProvider.
  return std::string(DEFAULT_LLM_MODELS[static_cast<std::size_t>(provider)]);
}

awaitable<Result<std::string, AssistantError>> load_ai_key(Runtime& runtime, const Assistant& assistant,
                                                           KeyGroup group) {
  // The result has three layers, opened in order: whether the job completed, whether the store
  // could be read, and whether a key is stored. Each layer has its own error kind.
  auto done = co_await read_api_key_later(runtime, assistant.keys(), group);
  AssistantError failure;
  if (!done.ok()) {
    failure.kind = AssistantError::Kind::Task;
    failure.text = std::move(done).error();
    co_return err(std::move(failure));
  }
  auto key = std::move(done).value();
  if (!key.ok()) {
    failure.kind = AssistantError::Kind::KeyStore;
    failure.key = std::move(key).error();
    co_return err(std::move(failure));
  }
  if (!key.value()) {
    failure.kind = AssistantError::Kind::MissingKey;
    failure.group = group;
    co_return err(std::move(failure));
  }
  co_return std::move(*key.value());
}

std::string AiRunResult::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("kind");
  // The "text" member is written only for Done; a reader must look at "kind" first.
  if (kind == Kind::Done) {
    w.string("done");
    w.key("text");
    w.string(text);
  } else {
    w.string("needsConsent");
  }
  w.end_object();
  return w.take();
}

awaitable<Result<AiRunResult, AssistantError>> run_action(Runtime& runtime, const Assistant& assistant,
                                                          Action action, std::string text,
                                                          std::optional<bool> consent, AiChoices choices) {
  AssistantError failure;
  if (text::is_blank(text)) {
    failure.kind = AssistantError::Kind::NoText;
    co_return err(std::move(failure));
  }
  // An unset consent is a normal result, not an error, so the caller can ask and call again; only
  // an explicit false gives Declined. Both return before the key is read.
  if (!consent) co_return AiRunResult::needs_consent();
  if (!*consent) {
    failure.kind = AssistantError::Kind::Declined;
    co_return err(std::move(failure));
  }
  const LlmProvider provider = choices.provider;
  auto key = co_await load_ai_key(runtime, assistant, key_group(provider));
  if (!key.ok()) co_return err(std::move(key).error());

  // With the answer language "auto" the prompts guess the language of the
  // whole text, which takes time in proportion to it (a text may hold
  // megabytes): they are built on the blocking pool, not on a worker.
  auto prompt_job = [&action, &text, language = choices.response_language] {
    ChatInput built;
    built.system = build_action_system_prompt(action, language, text);
    built.user = build_action_user_prompt(action, language, text);
    return built;
  };
  auto prompts = co_await runtime.run_blocking(std::move(prompt_job));
  if (!prompts.ok()) {
    failure.kind = AssistantError::Kind::Task;
    failure.text = std::move(prompts).error();
    co_return err(std::move(failure));
  }
  ChatInput input = std::move(prompts).value();
  // The prompt job leaves the model empty, so it has to be set here before the input is moved into
  // llm_complete.
  input.model = ai_model_for(choices.models, provider);
  auto answer = co_await llm_complete(assistant.access(), provider, std::move(key).value(), std::move(input));
  if (!answer.ok()) {
    failure.kind = AssistantError::Kind::Provider;
    failure.provider = std::move(answer).error();
    co_return err(std::move(failure));
  }
  co_return AiRunResult::done(std::move(answer).value());
}

}  // namespace talvio
