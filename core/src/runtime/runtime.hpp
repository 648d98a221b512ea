// The asynchronous runtime: a pool of worker threads that runs command tasks
// as C++20 coroutines, a separate blocking pool for work that blocks (files,
// devices, decoding), and a small pool of its own for work that waits on the
// credential store. Blocking work never runs on the workers: a task hands it
// to `run_blocking` (or `run_on_credentials`) and is suspended, not blocked,
// while it waits. A credential store that does not answer (frozen, or an
// unlock prompt nobody answers) holds the credential pool's threads only,
// never those of the recording, the settings, the files or the sending.
#pragma once

#include <utility>  // before Asio: some Boost versions use std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "util/result.hpp"

namespace talvio {

namespace asio = boost::asio;
using asio::awaitable;

// COMPILER PITFALL (g++ 12): inside a coroutine, an aggregate temporary
// (a lambda with captures, a braced `Request{...}`) that appears in a
// co_await expression is destroyed twice, which corrupts the heap. Always
// bind such a value to a named local first:
//
//   auto job = [path = std::move(path)] { return read_file(path); };
//   auto result = co_await runtime.run_blocking(std::move(job));   // fine
//   co_await runtime.run_blocking([path] { ... });                 // breaks
//
// Plain temporaries made by a constructor call (std::string("x")) and
// lambdas capturing only references are not affected.

// Describes a blocking job that ended abnormally, for "a background task
// failed: {}".
std::string describe_exception(std::exception_ptr error);

class Runtime {
 public:
  // The credential pool is small: what waits there waits on one service,
  // which answers one ask at a time anyway.
  static constexpr unsigned kCredentialThreads = 2;

  Runtime(unsigned worker_threads, unsigned blocking_threads, unsigned credential_threads = kCredentialThreads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the pools and joins their threads.
  ~Runtime();

  asio::io_context& workers() { return workers_; }
  asio::thread_pool& blocking_pool() { return blocking_; }
  asio::thread_pool& credential_pool() { return credential_; }

  // Starts a coroutine on the workers; nothing waits for it. An exception
  // escaping the task is written to standard error, never rethrown.
  template <class Task>
  void spawn(Task task) {
    asio::co_spawn(workers_, std::move(task), [](std::exception_ptr e) {
      if (e) report_escaped(e);
    });
  }

  // Runs `job` on the blocking pool and resumes the caller on its own
  // executor with the job's value, or with a description of the failure when
  // the job threw or was abandoned.
  // Pass the job as a named value (see the pitfall above).
  template <class JobRef, class Job = std::decay_t<JobRef>, class R = std::invoke_result_t<Job&>,
            class Outcome = Result<std::conditional_t<std::is_void_v<R>, Unit, R>, std::string>>
  awaitable<Outcome> run_blocking(JobRef&& job_ref) {
    return run_on<JobRef, Job, R, Outcome>(blocking_, std::forward<JobRef>(job_ref));
  }

  // run_blocking, on the credential pool: for a job that may wait on the
  // credential store.
  template <class JobRef, class Job = std::decay_t<JobRef>, class R = std::invoke_result_t<Job&>,
            class Outcome = Result<std::conditional_t<std::is_void_v<R>, Unit, R>, std::string>>
  awaitable<Outcome> run_on_credentials(JobRef&& job_ref) {
    return run_on<JobRef, Job, R, Outcome>(credential_, std::forward<JobRef>(job_ref));
  }

  // Stops accepting work and joins all threads; called by the destructor.
  void shutdown();

 private:
  template <class JobRef, class Job, class R, class Outcome>
  awaitable<Outcome> run_on(asio::thread_pool& pool, JobRef&& job_ref) {
    auto held = std::make_shared<Job>(std::forward<JobRef>(job_ref));
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        [&pool, held](auto handler) {
          Job job = std::move(*held);
          // The job runs as a plain function on the pool; its outcome goes
          // back through the handler, which resumes the caller on the
          // caller's own executor.
          asio::post(pool, [job = std::move(job), handler = std::move(handler)]() mutable {
            std::optional<Outcome> outcome;
            try {
              if constexpr (std::is_void_v<R>) {
                job();
                outcome.emplace(Unit{});
              } else {
                outcome.emplace(job());
              }
            } catch (...) {
              outcome.emplace(err(describe_exception(std::current_exception())));
            }
            auto home = asio::get_associated_executor(handler);
            asio::dispatch(home, [handler = std::move(handler), outcome = std::move(*outcome)]() mutable {
              std::move(handler)(std::move(outcome));
            });
          });
        },
        asio::use_awaitable);
  }

  static void report_escaped(std::exception_ptr e);

  asio::io_context workers_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  asio::thread_pool credential_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace talvio
