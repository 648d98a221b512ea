// The draft commands: the page's writes and takes of the texts of its two
// fields, and its note that they changed. What they keep and in what order
// is the keeper's (services/texts_keeper.hpp); these read the arguments,
// wait where the keeper says without a thread, and answer.
#pragma once

#include "commands/command.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> draft_save(AppHandle& app, Args args);
awaitable<Answer> draft_take(AppHandle& app, Args args);
// The note itself: the fields of the calling page changed (no texts).
Answer draft_changed(AppHandle& app, const Args& args);

// Told to the page whose take waits for the credential store: texts from
// before it (the draft, or what earlier pages handed over) are held until
// the store answers.
inline constexpr const char* kDraftWaitingEvent = "draft://waiting";

}  // namespace talvio::desktop::commands
