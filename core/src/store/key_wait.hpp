// The wait for a data key that holds no thread, and the sealed disk work
// that uses it: whatever seals or opens a file (a kept recording, the
// history, the draft) never waits for the credential store on the blocking
// pool. A task whose key is not at hand is suspended on the key's one ask
// (DataKey::when_answered), shared by every waiter, whose failure answers
// them all; the disk work then runs on the blocking pool with that answer.
// When the key is at hand none of this costs a thing: no hop, no second
// run.
#pragma once

#include <utility>  // before Asio: some Boost versions use std::exchange without it

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <mutex>
#include <optional>
#include <type_traits>

#include "runtime/runtime.hpp"
#include "store/sealed.hpp"

namespace talvio {

namespace key_wait_detail {

// What a wait is given: the key's answer (none inside: the key is at hand),
// or none when its deadline came first.
using Outcome = std::optional<std::optional<SealError>>;
using Signature = void(boost::system::error_code, Outcome);

// One wait's handler, completed once: by the key's answer, by its deadline
// or by a cancellation, whichever comes first.
template <class Handler>
struct Waiting : std::enable_shared_from_this<Waiting<Handler>> {
  explicit Waiting(Handler h, DataKey k) : handler(std::move(h)), key(std::move(k)) {}

  // Resumes the waiter on its own executor. The key's answer comes on a
  // thread nobody joins: the waiter goes on only once that thread is out of
  // the post, so that a waiter that ends its executor then (a test's
  // runtime) never ends it under the post.
  static void complete(const std::shared_ptr<Waiting>& self, boost::system::error_code ec, Outcome outcome) {
    std::optional<Handler> taken;
    std::shared_ptr<asio::steady_timer> deadline;
    {
      std::lock_guard lock(self->mutex);
      if (!self->handler) return;
      taken.emplace(std::move(*self->handler));
      self->handler.reset();
      deadline = std::move(self->timer);
    }
    auto home = asio::get_associated_executor(*taken);
    std::lock_guard posting(self->posting);
    asio::post(home, [self, h = std::move(*taken), ec, outcome = std::move(outcome), deadline]() mutable {
      { std::lock_guard posted(self->posting); }
      // Done with the slot and the timer before the waiter goes on.
      asio::get_associated_cancellation_slot(h).clear();
      if (deadline) deadline->cancel();
      std::move(h)(ec, std::move(outcome));
    });
  }

  // Stops waiting (deadline or cancellation) unless answered already; one
  // that comes before the wait is queued is carried out once it is.
  void give_up(boost::system::error_code ec) {
    std::uint64_t forget = 0;
    {
      std::lock_guard lock(mutex);
      if (!queued) {
        given_up = ec;
        return;
      }
      forget = ticket;
    }
    if (key.forget(forget)) complete(shared(), ec, std::nullopt);
  }

  void queued_as(std::uint64_t t) {
    std::optional<boost::system::error_code> early;
    {
      std::lock_guard lock(mutex);
      queued = true;
      ticket = t;
      early = given_up;
    }
    if (early && key.forget(t)) complete(shared(), *early, std::nullopt);
  }

  std::shared_ptr<Waiting> shared() { return this->shared_from_this(); }

  std::mutex mutex;
  std::mutex posting;  // held by the thread that posts the completion
  std::optional<Handler> handler;  // until completed
  DataKey key;
  std::shared_ptr<asio::steady_timer> timer;
  bool queued = false;
  std::uint64_t ticket = 0;
  std::optional<boost::system::error_code> given_up;
};

struct Initiation {
  DataKey key;
  bool create;
  std::optional<DataKey::Clock::time_point> deadline;

  template <class Handler>
  void operator()(Handler handler) const {
    auto waiting = std::make_shared<Waiting<Handler>>(std::move(handler), key);
    auto slot = asio::get_associated_cancellation_slot(*waiting->handler);
    // Before the wait is queued: once queued it may be answered (and the
    // task go on) at any moment.
    if (slot.is_connected()) {
      slot.assign([waiting](asio::cancellation_type) { waiting->give_up(asio::error::operation_aborted); });
    }
    if (deadline) {
      auto timer = std::make_shared<asio::steady_timer>(asio::get_associated_executor(*waiting->handler), *deadline);
      waiting->timer = timer;
      // The deadline's give-up completes the wait with no error and no answer.
      timer->async_wait([waiting, timer](const boost::system::error_code& ec) {
        if (!ec) waiting->give_up({});
      });
    }
    const std::uint64_t ticket = key.when_answered(create, [waiting](std::optional<SealError> answer) {
      Waiting<Handler>::complete(waiting, {}, Outcome(std::move(answer)));
    });
    waiting->queued_as(ticket);
  }
};

inline awaitable<Outcome> wait(DataKey key, bool create, std::optional<DataKey::Clock::time_point> deadline) {
  // Named, not a braced temporary in the co_await (see runtime.hpp).
  Initiation initiation{std::move(key), create, deadline};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(initiation),
                                                                                     asio::use_awaitable);
}

}  // namespace key_wait_detail

// The answer about `key`, waited for without a thread: none when the key is
// at hand (then at once, without suspending), else the failure of the one
// ask every waiter shares (the credential store's, or that it gave no key).
// With `create` a key is made when none is stored. A cancellation of the
// waiting task forgets the wait and throws operation_aborted; the ask goes
// on for the others.
inline awaitable<std::optional<SealError>> key_answered(DataKey key, bool create) {
  if (key.cached()) co_return std::nullopt;
  auto outcome = co_await key_wait_detail::wait(std::move(key), create, std::nullopt);
  co_return std::move(*outcome);
}

// The same, waiting no later than `deadline`: none when the answer had not
// come by then (the ask goes on, for the others and for a later wait).
inline awaitable<std::optional<std::optional<SealError>>> key_answered_by(DataKey key, bool create,
                                                                         DataKey::Clock::time_point deadline) {
  if (key.cached()) co_return std::optional<std::optional<SealError>>(std::nullopt);
  co_return co_await key_wait_detail::wait(std::move(key), create, deadline);
}

// Runs `job`, disk work that seals or opens with `key`, on the blocking pool
// without ever waiting there for the credential store: it runs first with
// what is at hand; when it needed the key and the key was not at hand, its
// outcome is dropped, the task waits for the key's answer (key_answered;
// a key is made when what missed it was a seal) and the job runs again with
// it: with the key, or with the ask's failure as what its seals and opens
// get (never asking again). So the job must leave nothing behind until it
// has sealed or opened (every store's does: it seals before it writes, and
// only reads before it opens). The job's value, or the description of its
// abnormal end.
template <class JobRef, class Job = std::decay_t<JobRef>, class R = std::invoke_result_t<Job&>>
awaitable<Result<R, std::string>> run_sealed(Runtime& runtime, DataKey key, JobRef&& job_ref) {
  static_assert(!std::is_void_v<R>, "sealed work answers how it went");
  auto job = std::make_shared<Job>(std::forward<JobRef>(job_ref));
  struct First {
    std::optional<R> outcome;
    bool missed = false;
    bool create = false;
  };
  auto at_hand = [key, job] {
    DataKey::Scope scope(key);
    First first;
    first.outcome.emplace((*job)());
    first.missed = scope.missed();
    first.create = scope.missed_create();
    return first;
  };
  auto first = co_await runtime.run_blocking(std::move(at_hand));
  if (!first.ok()) co_return err(std::move(first).error());
  if (!first.value().missed) co_return std::move(*first.value().outcome);
  std::optional<SealError> answer = co_await key_answered(key, first.value().create);
  auto answered = [key, job, answer = std::move(answer)] {
    if (!answer) return (*job)();
    DataKey::Scope scope(key, answer);
    return (*job)();
  };
  co_return co_await runtime.run_blocking(std::move(answered));
}

}  // namespace talvio
