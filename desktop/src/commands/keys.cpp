#include "commands/keys.hpp"

namespace talvio::desktop::commands {

Answer key_page_open(AppHandle&, const Args&) { return not_available("key_page_open"); }

awaitable<Answer> key_save(AppHandle&, Args) { co_return not_available("key_save"); }

awaitable<Answer> key_check(AppHandle&, Args) { co_return not_available("key_check"); }

awaitable<Answer> key_delete(AppHandle&, Args) { co_return not_available("key_delete"); }

awaitable<Answer> keys_status(AppHandle&, Args) { co_return not_available("keys_status"); }

awaitable<Answer> stt_models(AppHandle&, Args) { co_return not_available("stt_models"); }

}  // namespace talvio::desktop::commands
