// The AI actions: what `ai_run` and `ai_summary` share (the service record,
// the key step, the model choice) and the action itself. The order of the
// checks is fixed: the text, then the consent, then the key; nothing is sent
// before all three passed.
#pragma once

#include <utility>  // before Asio: some Boost versions use std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "llm/action.hpp"
#include "llm/assistant_error.hpp"
#include "llm/language.hpp"
#include "providers/http.hpp"
#include "providers/key_store.hpp"
#include "providers/provider.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace talvio {

// The model used when the settings hold none for a service, by LlmProvider.
inline constexpr std::array<std::string_view, 4> DEFAULT_LLM_MODELS = {
    "gpt-6-luna", "claude-sonnet-5-5", "gemini-3.8-flash", "mistral-small-latest"};

// The service record of the AI actions: the provider access and the shared
// key store. Only read, so one record serves every call at once.
class Assistant {
 public:
  Assistant(ProviderAccess access, KeyStorePtr keys) : access_(std::move(access)), keys_(std::move(keys)) {}
  const ProviderAccess& access() const { return access_; }
  const KeyStorePtr& keys() const { return keys_; }

 private:
  ProviderAccess access_;
  KeyStorePtr keys_;
};

// What an action reads of the settings, taken once per call.
struct AiChoices {
  LlmProvider provider = LlmProvider::Mistral;
  std::map<std::string, std::string> models;
  ResponseLanguage response_language = ResponseLanguage::Auto;
};

// The stored model id for the service when there is a non-empty one (as
// stored, not trimmed), else the service's default.
std::string ai_model_for(const std::map<std::string, std::string>& models, LlmProvider provider);

// The key of the group, read on the blocking pool: MissingKey when none is
// stored, KeyStore when the store fails, Task when the job did not complete.
awaitable<Result<std::string, AssistantError>> load_ai_key(Runtime& runtime, const Assistant& assistant,
                                                           KeyGroup group);

struct AiRunResult {
  enum class Kind { Done, NeedsConsent };
  Kind kind = Kind::NeedsConsent;
  std::string text;  // Done: trimmed, never empty

  static AiRunResult done(std::string t) { return {Kind::Done, std::move(t)}; }
  static AiRunResult needs_consent() { return {Kind::NeedsConsent, {}}; }
  // {"kind":"done","text":...} or {"kind":"needsConsent"}.
  std::string to_json() const;
};

// Applies the action to the text as received (its surrounding white space
// included) with the model of the chosen service.
awaitable<Result<AiRunResult, AssistantError>> run_action(Runtime& runtime, const Assistant& assistant,
                                                          Action action, std::string text,
                                                          std::optional<bool> consent, AiChoices choices);

}  // namespace talvio
