// A coroutine started on a strand that another thread may cancel.
//
// Asio keeps the spawned coroutine's cancellation state inside the memory of
// the signal its completion handler is bound to, and touches it until the
// coroutine has handed over its outcome: even a coroutine that finishes
// without suspending posts once more before it calls the handler. A signal
// owned by whoever waits for the outcome can be freed in that gap (the waiter
// hears "done" through its own channel and lets go), and the spawned thread
// then reads freed memory. So the signal is owned by the completion handler
// itself, which lives exactly as long as the spawned coroutine needs it, and
// the canceller reaches it only through a weak reference.
//
// Cancellation is emitted on the strand the coroutine runs on, never before
// the slot is bound: the spawn itself is made on the strand, and a cancel
// that comes before it is remembered and stops the coroutine where it starts.
#pragma once

#include <utility>  // before Asio: some Boost versions use std::exchange without it

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace talvio {

namespace asio = boost::asio;
using asio::awaitable;

namespace spawn_detail {

// Touched on the strand only.
struct CancelState {
  std::weak_ptr<asio::cancellation_signal> signal;
  bool requested = false;
};

template <class T>
awaitable<T> unless_cancelled(std::shared_ptr<CancelState> state, awaitable<T> work) {
  // Runs first on the strand: a cancel that came before the spawn was bound
  // has set the flag by now, one that comes later finds the signal.
  if (state->requested) throw boost::system::system_error(asio::error::operation_aborted);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
  } else {
    co_return co_await std::move(work);
  }
}

}  // namespace spawn_detail

// Cancels what `spawn_cancellable` started; copyable, safe from any thread,
// and harmless once the coroutine has ended.
template <class Executor>
class SpawnCancel {
 public:
  SpawnCancel() = default;
  SpawnCancel(asio::strand<Executor> strand, std::shared_ptr<spawn_detail::CancelState> state)
      : strand_(std::move(strand)), state_(std::move(state)) {}

  void cancel() const {
    if (!state_ || !strand_) return;
    asio::post(*strand_, [state = state_] {
      state->requested = true;
      if (auto signal = state->signal.lock()) signal->emit(asio::cancellation_type::terminal);
    });
  }

 private:
  std::optional<asio::strand<Executor>> strand_;
  std::shared_ptr<spawn_detail::CancelState> state_;
};

namespace spawn_detail {

// Starts `work` on `strand` under `state`; nothing of the caller is touched
// once this returns.
template <class Executor, class T, class Handler>
void start_cancellable(asio::strand<Executor> strand, std::shared_ptr<CancelState> state, awaitable<T> work,
                       Handler handler) {
  asio::dispatch(strand, [strand, state, work = std::move(work), handler = std::move(handler)]() mutable {
    auto signal = std::make_shared<asio::cancellation_signal>();
    state->signal = signal;
    auto slot = signal->slot();
    auto owning = [signal = std::move(signal), handler = std::move(handler)](auto&&... outcome) mutable {
      handler(std::forward<decltype(outcome)>(outcome)...);
    };
    asio::co_spawn(strand, unless_cancelled<T>(state, std::move(work)),
                   asio::bind_cancellation_slot(slot, std::move(owning)));
  });
}

}  // namespace spawn_detail

// Starts `work` on `strand`; `handler(std::exception_ptr[, T])` gets its
// outcome (on the strand). The returned handle cancels it.
template <class Executor, class T, class Handler>
SpawnCancel<Executor> spawn_cancellable(asio::strand<Executor> strand, awaitable<T> work, Handler handler) {
  auto state = std::make_shared<spawn_detail::CancelState>();
  spawn_detail::start_cancellable(strand, state, std::move(work), std::move(handler));
  return SpawnCancel<Executor>(std::move(strand), std::move(state));
}

// The same for a caller that awaits the outcome: `on_start` gets the handle
// before the work can have ended, so the caller can give it to whoever may
// cancel. An exception of the work (operation_aborted when it was cancelled)
// is rethrown in the caller.
template <class Executor, class T, class OnStart>
awaitable<T> await_cancellable(asio::strand<Executor> strand, awaitable<T> work, OnStart on_start) {
  using Signature = std::conditional_t<std::is_void_v<T>, void(std::exception_ptr), void(std::exception_ptr, T)>;
  auto initiation = [strand, &work, &on_start](auto resume) mutable {
    // The caller resumes on its own executor, not on the strand.
    auto home = asio::get_associated_executor(resume);
    auto deliver = [home, resume = std::move(resume)](std::exception_ptr error, auto&&... value) mutable {
      asio::dispatch(home, [resume = std::move(resume), error,
                            ... value = std::forward<decltype(value)>(value)]() mutable {
        std::move(resume)(error, std::move(value)...);
      });
    };
    // The handle is given out before the work starts: once started, the
    // work may end on another thread and resume the caller, whose frame
    // (`work`, `on_start`) is then gone.
    auto state = std::make_shared<spawn_detail::CancelState>();
    on_start(SpawnCancel<Executor>(strand, state));
    spawn_detail::start_cancellable(strand, std::move(state), std::move(work), std::move(deliver));
  };
  if constexpr (std::is_void_v<T>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(initiation, asio::use_awaitable);
  } else {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(initiation,
                                                                                      asio::use_awaitable);
  }
}

}  // namespace talvio
