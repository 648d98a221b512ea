// Waits of the commands that hold no thread: the task is suspended and
// resumed on its own executor once what it waits for has come.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "commands/command.hpp"
#include "services/services.hpp"

namespace talvio::desktop::commands {

// Suspends the task, holding no thread, until `wait(resume)` has it
// resumed; `wait` answers true when there is nothing to wait for. A wait
// that is over at once (true, or `resume` called before `wait` returns)
// does not suspend the task at all: no hop through the executor.
template <class Wait>
awaitable<void> resumed_when(Wait wait) {
  struct Gate {
    std::mutex mutex;
    bool resumed = false;
    std::function<void()> go;  // set once the task is suspended
    // Held by the thread that posts the resumption (it may be one nobody
    // joins, a wind-up's): the task goes on once that thread is out of the
    // post, so that whoever it lets end the executor never ends it under it.
    std::mutex posting;
  };
  auto gate = std::make_shared<Gate>();
  std::function<void()> resume = [gate] {
    std::function<void()> go;
    {
      std::lock_guard lock(gate->mutex);
      if (gate->resumed) return;
      gate->resumed = true;
      go = std::move(gate->go);
    }
    if (go) go();
  };
  if (wait(resume)) co_return;
  {
    std::lock_guard lock(gate->mutex);
    if (gate->resumed) co_return;
  }
  auto start = [gate](auto handler) {
    auto home = asio::get_associated_executor(handler);
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    // The gate weakly: it holds this itself (whoever drops `resume` unused
    // lets the task go).
    std::function<void()> go = [weak = std::weak_ptr<Gate>(gate), home, held] {
      auto gate = weak.lock();
      if (!gate) return;
      std::lock_guard posting(gate->posting);
      asio::post(home, [gate, held]() mutable {
        { std::lock_guard posted(gate->posting); }
        std::move(*held)();
      });
    };
    {
      std::lock_guard lock(gate->mutex);
      if (!gate->resumed) {
        gate->go = std::move(go);
        return;
      }
    }
    // Resumed between the look above and now.
    go();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(start), asio::use_awaitable);
}

// Until no wind-up runs, at most `limit`: a page loaded while the end of
// the one before it still waits for its last write reads what that page
// wrote.
inline awaitable<void> wind_ups_over(std::shared_ptr<Services> services, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  auto wait = [services, timer](const std::function<void()>& resume) {
    if (services->wind_ups.when_idle(resume)) return true;
    timer->async_wait([resume](const boost::system::error_code&) { resume(); });
    return false;
  };
  co_await resumed_when(std::move(wait));
  timer->cancel();
}

}  // namespace talvio::desktop::commands
