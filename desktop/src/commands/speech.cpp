#include "commands/speech.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> tts_voices(AppHandle&, Args) { co_return not_available("tts_voices"); }

awaitable<Answer> text_pick(AppHandle&, Args) { co_return not_available("text_pick"); }

awaitable<Answer> speech_read(AppHandle&, Args) { co_return not_available("speech_read"); }

awaitable<Answer> speech_stop(AppHandle&, Args) { co_return not_available("speech_stop"); }

awaitable<Answer> speech_pause(AppHandle&, Args) { co_return not_available("speech_pause"); }

awaitable<Answer> speech_resume(AppHandle&, Args) { co_return not_available("speech_resume"); }

}  // namespace talvio::desktop::commands
