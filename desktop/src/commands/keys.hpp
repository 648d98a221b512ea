// The API key commands and the speech-to-text model list. The logic lives in
// core (providers/key_check, providers/models); these handlers read the
// arguments, run the credential-store work on the blocking pool and turn
// outcomes into answers.
#pragma once

#include <string>

#include "commands/command.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> key_page_open(AppHandle& app, Args args);
awaitable<Answer> key_save(AppHandle& app, Args args);
awaitable<Answer> key_check(AppHandle& app, Args args);
awaitable<Answer> key_delete(AppHandle& app, Args args);
awaitable<Answer> keys_status(AppHandle& app, Args args);
awaitable<Answer> stt_models(AppHandle& app, Args args);

// The usable API key of a group, read on the blocking pool: no key is
// MissingKey, a credential failure KeyStore, a lost job TaskFailed. For every
// command that needs a key.
awaitable<Result<std::string, CommandError>> read_group_key(AppHandle& app, KeyGroup group);

// The "provider" argument of a speech-to-text command.
Result<SttProvider, std::string> read_stt_provider(const Json& value);

}  // namespace talvio::desktop::commands
