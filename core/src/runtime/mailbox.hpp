// Mailbox<T>: an unbounded first-in first-out queue between threads whose
// one consumer awaits the next item with a time limit. Pushing never waits,
// so code that holds locks can hand work to a task without blocking on it.
// Once closed, pushes are dropped and a waiting consumer wakes up.
//
// A pending wait is woken through its own completion handler, taken under
// the mailbox's lock by whichever comes first (an item, close, the limit),
// so a push that races with the start of a wait is never missed, whatever
// executor the consumer runs on.
#pragma once

#include <utility>  // before Asio: some Boost versions use std::exchange without it

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "util/result.hpp"

namespace talvio {

enum class MailboxEnd { TimedOut, Closed };

template <class T>
class Mailbox : public std::enable_shared_from_this<Mailbox<T>> {
 public:
  static std::shared_ptr<Mailbox> create() { return std::shared_ptr<Mailbox>(new Mailbox()); }

  // Adds an item; false (and the item dropped) once the mailbox is closed.
  bool push(T item) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
      wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
    return true;
  }

  // Drops later pushes; items already queued can still be taken.
  void close() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The next item; TimedOut when none came within `limit` (none: no limit),
  // Closed when the mailbox is closed and empty. One consumer at a time.
  //
  // Asio timers are not thread-safe, and the moment the waker is visible a
  // push on another thread may resume this task, which then cancels the
  // timer. So the timer is armed first and the waker published last; after
  // that the starting thread touches nothing of the wait, and every later
  // touch of the timer happens on the resumed task. A limit that passes
  // before the waker is published is seen through the wait's number.
  boost::asio::awaitable<Result<T, MailboxEnd>> pop(std::optional<std::chrono::milliseconds> limit) {
    namespace asio = boost::asio;
    if (auto ready = take()) co_return std::move(*ready);
    std::optional<asio::steady_timer> timer;
    if (limit) timer.emplace(co_await asio::this_coro::executor, *limit);
    asio::steady_timer* armed = timer ? &*timer : nullptr;
    std::weak_ptr<Mailbox> self = this->shared_from_this();
    auto initiate = [self, armed](auto handler) {
      auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
      std::function<void()> resume = [shared_handler] {
        auto home = asio::get_associated_executor(*shared_handler);
        asio::post(home, [shared_handler]() mutable { std::move (*shared_handler)(); });
      };
      auto box = self.lock();
      if (!box) return resume();
      std::uint64_t id = 0;
      {
        std::lock_guard lock(box->mutex_);
        if (box->items_.empty() && !box->closed_) id = ++box->wait_id_;
      }
      if (id == 0) return resume();
      if (armed) {
        armed->async_wait([self, id](const boost::system::error_code& ec) {
          if (ec) return;
          auto box = self.lock();
          if (!box) return;
          std::function<void()> wake;
          {
            std::lock_guard lock(box->mutex_);
            if (box->wait_id_ != id) return;
            ++box->wait_id_;  // this wait is over, even if not yet published
            wake = std::exchange(box->wake_, nullptr);
          }
          if (wake) wake();
        });
      }
      bool now = false;
      {
        std::lock_guard lock(box->mutex_);
        now = !box->items_.empty() || box->closed_ || box->wait_id_ != id;
        if (!now) box->wake_ = resume;
      }
      if (now) resume();
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
    if (timer) timer->cancel();
    if (auto ready = take()) co_return std::move(*ready);
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
    co_return err(closed_ ? MailboxEnd::Closed : MailboxEnd::TimedOut);
  }

 private:
  Mailbox() = default;

  std::optional<Result<T, MailboxEnd>> take() {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      T item = std::move(items_.front());
      items_.pop_front();
      return Result<T, MailboxEnd>(std::move(item));
    }
    if (closed_) return Result<T, MailboxEnd>(err(MailboxEnd::Closed));
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::function<void()> wake_;
  std::uint64_t wait_id_ = 0;
};

}  // namespace talvio
