// Waits of the commands that hold no thread: the task is suspended and
// resumed on its own executor once what it waits for has come.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "commands/command.hpp"
#include "services/services.hpp"

namespace talvio::desktop::commands {

// Suspends the task, holding no thread, until `wait(resume)` has it
// resumed; `wait` answers true when there is nothing to wait for.
template <class Wait>
awaitable<void> resumed_when(Wait wait) {
  auto start = [wait = std::move(wait)](auto handler) mutable {
    auto home = asio::get_associated_executor(handler);
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> resume = [home, held, once] {
      if (once->exchange(true)) return;
      asio::post(home, [held]() mutable { std::move(*held)(); });
    };
    if (wait(resume)) resume();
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
