#include "commands/dictation.hpp"

namespace talvio::desktop::commands {

Answer dictation_discard(AppHandle&, const Args&) { return not_available("dictation_discard"); }

awaitable<Answer> recording_start(AppHandle&, Args) { co_return not_available("recording_start"); }

awaitable<Answer> recording_stop(AppHandle&, Args) { co_return not_available("recording_stop"); }

awaitable<Answer> dictation_send(AppHandle&, Args) { co_return not_available("dictation_send"); }

awaitable<Answer> audio_devices(AppHandle&, Args) { co_return not_available("audio_devices"); }

}  // namespace talvio::desktop::commands
