/*
 * Starts the worker threads, keeps them looping through the work guard even when idle, and on
 * shutdown joins them before the two thread pools. It also turns exceptions into text.
 */
#include "runtime/runtime.hpp"

#include <cstdio>
#include <stdexcept>

namespace talvio {

std::string describe_exception(std::exception_ptr error) {
  try {
    // A null pointer throws nothing and falls through to the last return.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the job ended abnormally";
  }
  return "the job ended abnormally";
}

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads, unsigned credential_threads)
    : workers_(static_cast<int>(worker_threads)),
      guard_(asio::make_work_guard(workers_)),
      blocking_(blocking_threads),
      credential_(credential_threads) {
  threads_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) {
    threads_.emplace_back([this] { workers_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Lets the destructor follow an explicit shutdown. Must not run on a worker, which would then
  // join itself.
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  // Queued handlers are abandoned; the joins wait only for those already running.
  workers_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
  credential_.stop();
  credential_.join();
}

void Runtime::report_escaped(std::exception_ptr e) {
  std::fprintf(stderr, "talvio: could not finish a task: %s\n", describe_exception(e).c_str());
}

}  // namespace talvio
