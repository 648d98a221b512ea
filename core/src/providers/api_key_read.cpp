#include "providers/api_key_read.hpp"

#include <mutex>

namespace talvio {

// Not a coroutine itself: the initiation's awaitable is given back as it
// is. Awaited in a coroutine, the initiation would be a lambda temporary
// with captures inside a co_await expression, which g++ 12 destroys twice
// (the pitfall named in runtime/runtime.hpp).
awaitable<Result<Result<std::optional<std::string>, KeyError>, std::string>> read_api_key_later(Runtime& runtime,
                                                                                               KeyStorePtr keys,
                                                                                               KeyGroup group) {
  using Outcome = Result<Result<std::optional<std::string>, KeyError>, std::string>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [&pool = runtime.credential_pool(), keys = std::move(keys), group](auto handler) {
        auto home = asio::get_associated_executor(handler);
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        KeyStore::Post post = [&pool](std::function<void()> job) { asio::post(pool, std::move(job)); };
        // The store stays alive with the answer's way back until it ran.
        // The answer may come on a thread nobody joins (the read it joined
        // was another's): the caller goes on only once that thread is out
        // of the post, so that an executor the caller then ends is never
        // ended under it.
        auto posting = std::make_shared<std::mutex>();
        keys->read_later(KeyEntry::api_key(group), post, [keys, home, held, posting](KeyStore::ReadOutcome read) {
          Outcome outcome =
              read.ok() ? Outcome(api_key_of(std::move(read).value())) : Outcome(err(std::move(read).error()));
          std::lock_guard poster(*posting);
          asio::post(home, [held, posting, outcome = std::move(outcome)]() mutable {
            { std::lock_guard posted(*posting); }
            std::move(*held)(std::move(outcome));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace talvio
