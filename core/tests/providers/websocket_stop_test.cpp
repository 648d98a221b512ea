// A task awaiting the WebSocket client is cancelled (a reading stopped) at
// the moments where a careless client breaks: right behind the last
// completion of each step's work on the connection's strand, before the
// task has been resumed, and while a step waits on a peer that does not
// answer. Over ws:// and wss://.
//
// The connection's strand runs on the strand of the task that opened it, as
// in the program (a reading's step runs on a strand of its own, the stop's
// cancellation is emitted there). The test's task strand lets it see each
// handler queued on it (RecordingStrand below), and everything runs on one
// thread, so each ordering is exact: the stop is emitted on the task's
// strand right before its k-th queued handler runs, for k = 1, 2, ... until
// the step has ended before the k-th. One of those handlers carries the
// last completion of the step's work and resumes the task: a stop right
// before it is what a stop emitted on another thread does when it comes in
// the moment between the two.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "providers/websocket.hpp"
#include "testing/fake_provider_server.hpp"
#include "testing/scoped_env.hpp"
#include "testing/tls_front.hpp"
#include "testing/update_fixtures.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeFrame;
using testing::FakeProviderServer;
using testing::FakeWebSocket;

constexpr const char* kKey = "sk-stop-key";
constexpr const char* kPath = "/v1/socket";

// What the task's strand saw of one run. Touched on that strand only, but
// for the stop from another thread.
struct StopRecorder {
  // Emits the stop on the task's strand, from any thread; nothing once the
  // run is over.
  void stop_from_another_thread() {
    std::lock_guard lock(mutex);
    if (post_stop) post_stop();
  }
  std::mutex mutex;
  std::function<void()> post_stop;

  asio::cancellation_signal signal;
  int countdown = 0;  // the stop goes before the countdown-th queued handler
  int queued = 0;     // handlers queued since the countdown began
  bool stopped = false;
  bool resumed = false;  // the awaited step has given the task back
  bool behind_last = false;  // the stop ran right before the task's resumption
};

// A strand that counts its queued handlers (not those it runs at once, as
// a dispatch from within it does) and emits the recorder's stop right
// before the armed one.
class RecordingStrand {
 public:
  using Inner = asio::strand<asio::io_context::executor_type>;
  RecordingStrand(Inner inner, StopRecorder* recorder, bool never = false) noexcept
      : inner_(std::move(inner)), recorder_(recorder), never_(never) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  RecordingStrand require(asio::execution::blocking_t::never_t) const noexcept {
    return RecordingStrand(inner_, recorder_, true);
  }
  // Asked by a strand layered on this one: a post from within it is queued,
  // not run at once.
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    if (never_) return asio::execution::blocking.never;
    return asio::execution::blocking.possibly;
  }

  template <class F>
  void execute(F f) const {
    const bool queued = never_ || !inner_.running_in_this_thread();
    StopRecorder* r = recorder_;
    if (queued && !r->resumed && r->countdown > 0 && ++r->queued == r->countdown) {
      auto stop_first = [r, f = std::move(f)]() mutable {
        r->stopped = true;
        r->signal.emit(asio::cancellation_type::terminal);
        std::move(f)();
        if (r->resumed) r->behind_last = true;
      };
      asio::require(inner_, asio::execution::blocking.never).execute(std::move(stop_first));
      return;
    }
    if (never_) {
      asio::require(inner_, asio::execution::blocking.never).execute(std::move(f));
    } else {
      inner_.execute(std::move(f));
    }
  }

  bool operator==(const RecordingStrand& other) const noexcept {
    return inner_ == other.inner_ && recorder_ == other.recorder_ && never_ == other.never_;
  }
  bool operator!=(const RecordingStrand& other) const noexcept { return !(*this == other); }

  const Inner& inner() const noexcept { return inner_; }

 private:
  Inner inner_;
  StopRecorder* recorder_;
  bool never_;
};

// Runs `task` on a recording strand of a one-thread io_context, its
// cancellation slot bound to the recorder's signal. False when it had not
// ended after `limit` (a step that never gave its task back).
bool run_recorded(StopRecorder& recorder, std::function<asio::awaitable<void>()> task,
                  std::chrono::seconds limit = 120s) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  RecordingStrand strand(asio::make_strand(io.get_executor()), &recorder);
  {
    std::lock_guard lock(recorder.mutex);
    recorder.post_stop = [inner = strand.inner(), &recorder] {
      asio::post(inner, [&recorder] {
        recorder.stopped = true;
        recorder.signal.emit(asio::cancellation_type::terminal);
      });
    };
  }
  std::exception_ptr failure;
  bool ended = false;
  auto body = [&]() -> asio::awaitable<void> { co_await task(); };
  asio::co_spawn(asio::any_io_executor(strand), body(),
                 asio::bind_cancellation_slot(recorder.signal.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   ended = true;
                   work.reset();
                 }));
  io.run_for(limit);
  {
    std::lock_guard lock(recorder.mutex);
    recorder.post_stop = nullptr;
  }
  // What the spawn left in the signal holds the strand: it goes before the
  // io_context does.
  recorder.signal.slot().clear();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      // A stop seen at the task's next wait: Asio's own answer to it.
      EXPECT_EQ(e.code(), asio::error::operation_aborted) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the task failed: " << e.what();
    }
  }
  return ended;
}

using testing::ScopedEnv;

enum class Step { Opening, Send, Close, FailureRead };

const char* name_of(Step step) {
  switch (step) {
    case Step::Opening: return "the opening";
    case Step::Send: return "a send";
    case Step::Close: return "the close";
    case Step::FailureRead: return "the failure read";
  }
  return "";
}

// The fake server, behind TLS for wss://, whose scripts keep the frames of
// every connection.
class StopServer {
 public:
  StopServer(bool tls, const test::TestCertificates& certs) {
    server_.on_websocket(kPath, [this](FakeWebSocket& peer) {
      if (drop_at_once_) {
        peer.drop();
      } else {
        peer.wait_ended(60s);
      }
      std::lock_guard lock(mutex_);
      for (const auto& f : peer.frames()) frames_.push_back(f);
    });
    if (tls) front_.emplace(certs.server_cert, certs.server_key, server_.port());
    const std::uint16_t port = front_ ? front_->port() : server_.port();
    url_ = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + kPath;
  }

  const std::string& url() const { return url_; }
  void drop_at_once(bool yes) { drop_at_once_ = yes; }

  // Until every connection opened so far has ended, and all their frames.
  std::optional<std::vector<FakeFrame>> ended_frames() {
    if (!server_.wait_websockets_ended(server_.requests_to("GET", kPath).size(), 60s)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<std::string> faults() const { return server_.websocket_faults(); }

 private:
  FakeProviderServer server_;
  std::optional<testing::TlsFront> front_;
  std::string url_;
  std::atomic<bool> drop_at_once_{false};
  std::mutex mutex_;
  std::vector<FakeFrame> frames_;
};

std::size_t count_text(const std::vector<FakeFrame>& frames, const std::string& text) {
  std::size_t n = 0;
  for (const auto& f : frames) {
    if (f.kind == FakeFrame::Kind::Text && f.data == text) ++n;
  }
  return n;
}

class WebSocketStop : public ::testing::TestWithParam<bool> {
 protected:
  testing::TempFolder dir;
  test::TestCertificates certs = test::TestCertificates::make(dir);
  std::optional<ScopedEnv> roots;
  std::optional<ScopedEnv> no_folder;

  void SetUp() override {
    std::filesystem::create_directory(dir / "no-roots");
    roots.emplace("SSL_CERT_FILE", certs.ca_cert.string());
    no_folder.emplace("SSL_CERT_DIR", (dir / "no-roots").string());
  }
  bool tls() const { return GetParam(); }
};

// One run: the step's connection made (but for the opening), the stop armed
// before the k-th handler queued on the task's strand, the step awaited,
// then one more send, which a stopped task never makes.
asio::awaitable<void> stopped_step(Step step, const std::string& url, StopRecorder& recorder, int k) {
  WebSocketPtr ws;
  if (step != Step::Opening) {
    auto opened = co_await connect_websocket(url, kKey);
    if (!opened.ok()) throw std::runtime_error("could not open: " + opened.error().message());
    ws = std::move(opened).value();
  }
  // The peer has dropped the connection; this wait sees its end, the next
  // one finds it at once and reads why on the strand.
  if (step == Step::FailureRead) (void)co_await ws->receive(std::nullopt);
  recorder.countdown = k;
  try {
    switch (step) {
      case Step::Opening: {
        auto opened = co_await connect_websocket(url, kKey);
        if (opened.ok()) ws = std::move(opened).value();
        break;
      }
      case Step::Send: (void)co_await ws->send_text("during", std::nullopt); break;
      case Step::Close: co_await ws->close(""); break;
      case Step::FailureRead: (void)co_await ws->receive(std::nullopt); break;
    }
  } catch (...) {
    recorder.resumed = true;
    throw;
  }
  recorder.resumed = true;
  if (ws) (void)co_await ws->send_text("after", std::nullopt);
}

TEST_P(WebSocketStop, BehindTheLastCompletionOfEachStepLandsOnNothingFreed) {
  for (Step step : {Step::Opening, Step::Send, Step::Close, Step::FailureRead}) {
    SCOPED_TRACE(name_of(step));
    StopServer server(tls(), certs);
    server.drop_at_once(step == Step::FailureRead);
    // One run with the stop before the k-th queued handler; false when the
    // step had ended before it. `resumed_at` gets the number of the handler
    // that gave the task back.
    bool behind_last = false;
    std::size_t afters = 0;  // sent by the runs that were not stopped
    auto run = [&](int k, int& resumed_at) {
      SCOPED_TRACE("stop before queued handler " + std::to_string(k));
      StopRecorder recorder;
      const std::string url = server.url();
      auto task = [&]() { return stopped_step(step, url, recorder, k); };
      EXPECT_TRUE(run_recorded(recorder, task)) << "the task was never given back";
      auto frames = server.ended_frames();
      EXPECT_TRUE(frames) << "a connection was left open";
      const std::size_t now = frames ? count_text(*frames, "after") : afters;
      resumed_at = recorder.queued;
      if (!recorder.stopped) {
        afters = now;
        return false;
      }
      behind_last = behind_last || recorder.behind_last;
      EXPECT_EQ(now, afters) << "a stopped task sent on";
      return true;
    };
    int last = 0;
    int k = 1;
    for (; run(k, last); ++k) ASSERT_LT(k, 200) << "the step never ended before a stop";
    // The number of handlers a step takes can vary by one or two from run to
    // run (a read that the peer's bytes complete at once or in two parts):
    // the stop is tried again near the end until it has gone right before
    // the handler that gave the task back in its own run, moved to where
    // that was when the step ended before it, and one later when the task
    // was given back after it.
    for (int again = 0; !behind_last && again < 300; ++again) {
      int resumed_at = 0;
      last = run(last, resumed_at) ? last + 1 : resumed_at;
      if (::testing::Test::HasFailure()) break;
    }
    // Some stop went right behind the step's last completion.
    EXPECT_TRUE(behind_last) << "over " << k << " handlers";
    EXPECT_EQ(server.faults(), std::vector<std::string>{});
  }
}

// A stop while the step waits on a peer that does not answer: an opening
// whose peer takes the connection and says nothing, and a send that cannot
// finish because the peer does not read. The step ends at once, well before
// its own limit, and gives its task back.
TEST_P(WebSocketStop, EndsAStepThatWaitsOnTheConnectionAtOnce) {
  // The opening: a peer that takes the connection, reads what comes (the
  // TLS hello or the opening request) and never answers.
  {
    asio::io_context peer_io;
    asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = std::string(tls() ? "wss" : "ws") + "://127.0.0.1:" +
                            std::to_string(acceptor.local_endpoint().port()) + kPath;
    StopRecorder recorder;
    asio::ip::tcp::socket accepted(peer_io);
    char byte = 0;
    acceptor.async_accept(accepted, [&](const boost::system::error_code& ec) {
      if (ec) return;
      accepted.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& ec, std::size_t) {
        if (!ec) recorder.stop_from_another_thread();
      });
    });
    std::thread peer([&] { peer_io.run_for(60s); });
    std::optional<Result<WebSocketPtr, ProviderError>> got;
    WebSocketOptions options;
    options.connect_timeout = 60s;
    auto task = [&]() -> asio::awaitable<void> {
      got.emplace(co_await connect_websocket(url, kKey, options));
      recorder.resumed = true;
    };
    EXPECT_TRUE(run_recorded(recorder, task));
    peer_io.stop();
    peer.join();
    EXPECT_TRUE(recorder.stopped);
    ASSERT_TRUE(recorder.resumed);
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->ok());
    // Ended by the stop, not by the limit.
    EXPECT_NE(got->error(), ProviderError::timeout());
  }

  // The send: a message far larger than the socket buffers, to a peer that
  // has stopped reading.
  {
    StopRecorder recorder;
    FakeProviderServer server;
    std::atomic<bool> ended{false};
    std::promise<void> given_back;
    auto task_over = given_back.get_future();
    server.on_websocket(kPath, [&](FakeWebSocket& peer) {
      peer.hold_reading(true);
      if (peer.wait_unread(64 * 1024, 60s)) recorder.stop_from_another_thread();
      // Read on once the task is over, so that the bytes still under way
      // (held by the TLS front, too) drain and the drop is seen.
      task_over.wait();
      peer.hold_reading(false);
      ended = peer.wait_ended(60s);
    });
    std::optional<testing::TlsFront> front;
    if (tls()) front.emplace(certs.server_cert, certs.server_key, server.port());
    const std::string url = std::string(tls() ? "wss" : "ws") + "://127.0.0.1:" +
                            std::to_string(front ? front->port() : server.port()) + kPath;
    std::optional<Result<Unit, WebSocketFailure>> sent;
    auto task = [&]() -> asio::awaitable<void> {
      auto ws = (co_await connect_websocket(url, kKey)).value();
      sent.emplace(co_await ws->send_text(std::string(16 * 1024 * 1024, 's'), std::nullopt));
      recorder.resumed = true;
    };
    EXPECT_TRUE(run_recorded(recorder, task));
    given_back.set_value();
    EXPECT_TRUE(recorder.stopped);
    ASSERT_TRUE(recorder.resumed);
    ASSERT_TRUE(sent);
    EXPECT_FALSE(sent->ok());
    ASSERT_TRUE(server.wait_websockets_ended(1, 60s));
    EXPECT_TRUE(ended);
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketStop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "wss" : "ws"; });

}  // namespace
}  // namespace talvio
