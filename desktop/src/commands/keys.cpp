/*
 * Stores, checks, deletes and reports provider API keys, and fetches the model list of a
 * speech-to-text provider with its group's key. Credential-store work runs as a job on the runtime
 * and comes back as a result within a result: the outer one tells whether the job ran, the inner
 * one what the store said. Handlers that use a stored key get it from read_group_key, while
 * key_save checks the key just typed. The jobs written here look the services up again and answer
 * services_missing when there are none.
 */
#include "commands/keys.hpp"

#include <vector>

#include "commands/open_address.hpp"
#include "providers/api_key_read.hpp"
#include "providers/key_check.hpp"
#include "providers/key_store.hpp"
#include "providers/models.hpp"
#include "services/services.hpp"

namespace talvio::desktop::commands {

namespace {

// What a blocking job gives back when Services has gone missing, which
// cannot happen after set-up; answered like any lost job.
CommandError services_missing() { return TaskFailed{"the services are not set up"}; }

}  // namespace

// Fails with a text both for a value that is not text and for a name parse_stt_provider does not
// accept, so the argument reader gets one kind of error.
Result<SttProvider, std::string> read_stt_provider(const Json& value) {
  auto text = read_text(value);
  if (!text.ok()) return err(std::move(text).error());
  return parse_stt_provider(*text);
}

// Unwraps three layers, and the order matters because each may be opened only after the one around
// it was found good: the job's outcome, the store's result, then the optional, which is empty when
// no key is stored.
awaitable<Result<std::string, CommandError>> read_group_key(AppHandle& app, KeyGroup group) {
  auto services = app.services();
  if (!services) co_return err(services_missing());
  auto outcome = co_await read_api_key_later(app.runtime(), services->keys, group);
  if (!outcome.ok()) co_return err(CommandError(TaskFailed{outcome.error()}));
  auto key = std::move(outcome).value();
  if (!key.ok()) co_return err(CommandError(std::move(key).error()));
  if (!key->has_value()) co_return err(CommandError(MissingKey{group}));
  co_return std::move(**key);
}

awaitable<Answer> key_page_open(AppHandle& app, Args args) {
  auto group = args.required<KeyGroup>("group", read_key_group);
  if (!group.ok()) co_return group.error();
  // The page names only a group and the address is looked up here, so it cannot have an address of
  // its own opened.
  co_return co_await open_address(app, std::string(key_page_url(*group)), "no URL opener is available");
}

awaitable<Answer> keys_status(AppHandle& app, Args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto outcome = co_await app.runtime().run_on_credentials([&app]() -> CommandResult {
    auto services = app.services();
    if (!services) return err(services_missing());
    Json rows = Json::array();
    for (KeyGroup group : kKeyGroups) {
      auto stored = services->keys->exists(KeyEntry::api_key(group));
      // One failing lookup fails the whole answer: the rows gathered so far are dropped rather
      // than sent as a partial list that would look complete.
      if (!stored.ok()) return err(CommandError(std::move(stored).error()));
      rows.push_back(Json{{"group", text_of(group)}, {"stored", *stored}});
    }
    return rows.dump();
  });
  if (!outcome.ok()) co_return answer_of(CommandError(TaskFailed{outcome.error()}));
  co_return answer_of(*outcome);
}

awaitable<Answer> key_save(AppHandle& app, Args args) {
  auto group_arg = args.required<KeyGroup>("group", read_key_group);
  if (!group_arg.ok()) co_return group_arg.error();
  auto typed = args.required<std::string>("key", read_text);
  if (!typed.ok()) co_return typed.error();
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  const KeyGroup group = *group_arg;

  // Normalized before anything else happens to it, so input with nothing usable in it ends as
  // EmptyKey without touching the stored key. The same normalized text is then both stored and
  // checked.
  auto key = normalize_api_key(*typed);
  if (!key) co_return answer_of(CommandError(EmptyKey{}));

  // A named job: g++ 12 mishandles a temporary lambda with non-trivial
  // captures inside a co_await expression.
  auto save_job = [&app, group, k = *key]() -> Status<CommandError> {
    auto services = app.services();
    if (!services) return err(services_missing());
    auto saved = store_api_key(*services->keys, group, k);
    if (!saved.ok()) return err(CommandError(std::move(saved).error()));
    return {};
  };
  auto stored = co_await app.runtime().run_on_credentials(std::move(save_job));
  // Both levels are tested, outer first: stored->ok() may be read only once the job is known to
  // have run.
  if (!stored.ok()) co_return answer_of(CommandError(TaskFailed{stored.error()}));
  if (!stored->ok()) co_return answer_of(stored->error());

  // The key stays stored whatever the provider says about it.
  ProviderAccess access = services.value()->client.access;
  // Whatever status the check gives travels inside a successful answer; an error answer from this
  // command means the key was not stored.
  KeyStatus status = co_await check_key(access, group, *key);
  co_return Answer::ok(status.to_json());
}

awaitable<Answer> key_check(AppHandle& app, Args args) {
  auto group_arg = args.required<KeyGroup>("group", read_key_group);
  if (!group_arg.ok()) co_return group_arg.error();
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  const KeyGroup group = *group_arg;

  // Checks the key already in the credential store, not one sent by the page, so a group without a
  // key answers MissingKey and the provider is not asked.
  auto key = co_await read_group_key(app, group);
  if (!key.ok()) co_return answer_of(key.error());
  ProviderAccess access = services.value()->client.access;
  KeyStatus status = co_await check_key(access, group, std::move(key).value());
  co_return Answer::ok(status.to_json());
}

awaitable<Answer> key_delete(AppHandle& app, Args args) {
  auto group_arg = args.required<KeyGroup>("group", read_key_group);
  if (!group_arg.ok()) co_return group_arg.error();
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  const KeyGroup group = *group_arg;

  // The lambda is written inside the co_await here, unlike the save job, because it captures only
  // a reference and an enum value, which are trivial.
  auto removed = co_await app.runtime().run_on_credentials([&app, group]() -> Status<CommandError> {
    auto services = app.services();
    if (!services) return err(services_missing());
    auto done = services->keys->remove(KeyEntry::api_key(group));
    if (!done.ok()) return err(CommandError(std::move(done).error()));
    return {};
  });
  if (!removed.ok()) co_return answer_of(CommandError(TaskFailed{removed.error()}));
  if (!removed->ok()) co_return answer_of(removed->error());
  co_return answer_null();
}

awaitable<Answer> stt_models(AppHandle& app, Args args) {
  auto provider_arg = args.required<SttProvider>("provider", read_stt_provider);
  if (!provider_arg.ok()) co_return provider_arg.error();
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  const SttProvider provider = *provider_arg;

  // The key comes first, also for the services with a fixed list.
  auto key = co_await read_group_key(app, key_group(provider));
  if (!key.ok()) co_return answer_of(key.error());
  ProviderAccess access = services.value()->providers;
  auto models = co_await list_stt_models(access, provider, std::move(key).value());
  if (!models.ok()) co_return answer_of(CommandError(std::move(models).error()));
  Json list = Json::array();
  for (auto& id : *models) list.push_back(std::move(id));
  // The default error handler throws on text that is not valid UTF-8; with replace a malformed
  // model id costs only its bad bytes and the rest of the list still arrives. The -1 keeps the
  // output on one line.
  co_return Answer::ok(list.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace talvio::desktop::commands
