// The one HTTP client of the process. Tasks hand a request to the transfers'
// thread (http_transfers.hpp) and are resumed on their own executor when it
// completes, so no worker ever blocks on the network. The transfers, with
// curl and the TLS library, are set up by the first request; until then the
// client is only this object.
#include "providers/http.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "providers/http_transfers.hpp"
#include "util/own_module.hpp"

namespace talvio {

namespace {

namespace asio = boost::asio;

using Outcome = Result<HttpResponse, HttpFailure>;

// Resumes the waiting task with the outcome, on the task's executor.
template <class Handler>
class HandlerCompletion final : public HttpCompletion {
 public:
  explicit HandlerCompletion(Handler handler)
      : handler_(std::move(handler)),
        // Keeps the waiting task's executor from running out of work while
        // the transfer is on the client's thread.
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(Outcome outcome) override {
    auto work = std::move(work_);
    asio::dispatch(work, [handler = std::move(handler_), outcome = std::move(outcome)]() mutable {
      // The operation is over: a later cancellation has nothing to stop. This
      // runs on the task's executor, where cancellations are emitted too.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(outcome));
    });
  }

 private:
  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

class ModuleHttpClient final : public HttpClient, public std::enable_shared_from_this<ModuleHttpClient> {
 public:
  explicit ModuleHttpClient(Options options) : options_(options) {}

  asio::awaitable<Outcome> perform(HttpRequest request) override {
    auto self = shared_from_this();
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        [self](auto handler, HttpRequest request) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto completion = std::make_unique<HandlerCompletion<decltype(handler)>>(std::move(handler));
          HttpTransfers* transfers = self->transfers();
          if (transfers == nullptr) {
            completion->complete(err(HttpFailure{HttpFailure::Kind::Transport, self->why_}));
            return;
          }
          const std::uint64_t id = self->next_id_.fetch_add(1) + 1;
          // A task that is cancelled (or dropped by an awaiting operator)
          // stops its transfer; the task then resumes with a failure. The
          // slot is set before the transfer can end, so the end's clearing
          // of it cannot race with this.
          if (slot.is_connected()) {
            std::weak_ptr<ModuleHttpClient> weak = self;
            slot.assign([weak, id](asio::cancellation_type) {
              // The transfers exist: the slot is only set once they do.
              if (auto client = weak.lock()) client->transfers()->cancel(id);
            });
          }
          transfers->submit(id, std::move(request), std::move(completion));
        },
        asio::use_awaitable, std::move(request));
  }

  void prepare() override { (void)transfers(); }

 private:
  // The transfers, set up by the first request; nullptr (and why_ set) when
  // they cannot be.
  HttpTransfers* transfers() {
    std::call_once(made_, [this] {
      std::string why;
      const NetModule* module = net_module(&why);
      if (!module) {
        why_ = "the HTTP client could not be set up: the network module could not be loaded: " + why;
        return;
      }
      auto made = module->make_transfers(options_);
      if (!made.ok()) {
        why_ = made.error();
        return;
      }
      transfers_ = std::move(*made);
    });
    return transfers_.get();
  }

  Options options_;
  std::once_flag made_;
  std::unique_ptr<HttpTransfers> transfers_;
  std::string why_;
  std::atomic<std::uint64_t> next_id_{0};
};

}  // namespace

const NetModule* net_module(std::string* why) {
  return own_module<NetModule>(kNetModuleFile, kNetModuleEntry, why);
}

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(Options options) {
  return std::shared_ptr<HttpClient>(std::make_shared<ModuleHttpClient>(options));
}

}  // namespace talvio
