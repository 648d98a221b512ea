#include "commands/live.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

#include "audio/capture.hpp"
#include "json/writer.hpp"
#include "platform/events.hpp"
#include "providers/api_key_read.hpp"
#include "providers/key_store.hpp"
#include "services/services.hpp"
#include "state/app_state.hpp"
#include "text/unicode.hpp"
#include "vocabulary.hpp"

// g++ 12 inlines the coroutine frame's sized operator delete next to the
// default operator new and then warns about its own pairing; the frame is
// allocated and freed by Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio::desktop::commands {

namespace {

namespace asio = boost::asio;

PartialCallback partial_emitter(const AppHandle& app) {
  auto events = app.platform().events;
  return [events](const std::string& text) {
    if (!events) return;
    json::Writer w;
    w.string(text);
    // A page that cannot be told does not end the session.
    try {
      events->emit("live://partial", w.take());
    } catch (...) {
    }
  };
}

// One feed step under `live` and then `recording`; false when the task is
// over.
bool feed_step(Services& services, std::uint64_t generation, bool allowed) {
  std::shared_ptr<LiveSession> closed;
  std::lock_guard live_lock(services.live.mutex);
  auto& session = services.live.value;
  if (!session || session->generation != generation || services.recording_generation.load() != generation) {
    return false;
  }
  // Settings that no longer allow it, or a connection that has ended (a
  // failure, or a transcript past its limit): the session goes, and the
  // recording is transcribed the ordinary way after stop.
  if (!allowed || (session->feed.task && session->feed.task->ended())) {
    closed = std::exchange(session, nullptr);
    live_close(closed->feed);
    return false;
  }
  std::lock_guard recording_lock(services.recording.mutex);
  const auto& capture = services.recording.value;
  // The recording has stopped: the session stays for recording_stop.
  if (!capture) return false;
  const std::vector<float> samples = samples_since(*capture, session->position);
  session->position += samples.size();
  live_feed(session->feed, samples, capture->sample_rate());
  return true;
}

awaitable<void> live_session(AppHandle& app, std::uint64_t generation) {
  auto services = app.services();
  auto state = app.app_state();
  if (!services || !state) co_return;
  const LiveWaits waits = services->live_waits();

  auto key = co_await read_api_key_later(app.runtime(), services->keys, KeyGroup::Mistral);
  if (!key.ok() || !key.value().ok() || !key.value().value()) co_return;
  const std::string api_key = *key.value().value();

  PartialCallback on_partial = partial_emitter(app);
  const std::string base = services->providers.urls.mistral;
  // Once its recording has stopped (or another started) the session is not
  // wanted: the negotiation drops its socket instead of waiting it out.
  LiveWanted wanted = [services, generation] {
    std::lock_guard recording_lock(services->recording.mutex);
    return services->recording.value && services->recording_generation.load() == generation;
  };
  auto connected = co_await live_connect(base, api_key, std::move(on_partial), waits.protocol, std::move(wanted));
  if (!connected.ok()) co_return;
  LiveFeed feed;
  feed.sender = std::move(connected.value().sender);
  feed.task = std::move(connected.value().task);

  std::shared_ptr<LiveSession> replaced;
  {
    std::unique_lock live_lock(services->live.mutex);
    std::unique_lock recording_lock(services->recording.mutex);
    if (!services->recording.value || services->recording_generation.load() != generation) {
      // Too late: the recording stopped or another one started. Nobody
      // would wait for this connection's end, so it is dropped now rather
      // than left to a service that may never finish it.
      recording_lock.unlock();
      live_lock.unlock();
      live_close(feed);
      co_return;
    }
    recording_lock.unlock();
    auto session = std::make_shared<LiveSession>();
    session->feed = std::move(feed);
    session->generation = generation;
    replaced = std::exchange(services->live.value, std::move(session));
  }
  // A session still there belongs to a recording that has ended.
  if (replaced) live_close(replaced->feed);
  replaced.reset();

  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    pause.expires_after(waits.feed_interval);
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    const bool allowed = live_allowed(settings_snapshot(*state));
    if (!feed_step(*services, generation, allowed)) co_return;
  }
}

}  // namespace

bool live_allowed(const Settings& settings) {
  return settings.live_transcript && settings.dictation.provider == SttProvider::Mistral &&
         !settings.dictation.speakers && settings.data_processing_consent == true;
}

void start_live_transcript(AppHandle& app, std::uint64_t generation) {
  auto state = app.app_state();
  if (!state || !live_allowed(settings_snapshot(*state))) return;
  AppHandle* handle = &app;
  auto task = [handle, generation]() -> awaitable<void> { co_await live_session(*handle, generation); };
  app.runtime().spawn(std::move(task));
}

awaitable<std::optional<std::string>> finish_live_text(AppHandle& app, LiveFeed feed) {
  auto services = app.services();
  const LiveWaits waits = services ? services->live_waits() : LiveWaits();
  // Made outside the co_await: the feed is an aggregate (see runtime.hpp).
  auto finishing = live_finish(std::move(feed), waits.finish);
  auto finished = co_await std::move(finishing);
  if (!finished.ok()) co_return std::nullopt;
  auto state = app.app_state();
  if (!state) co_return std::nullopt;
  const Settings settings = settings_snapshot(*state);
  std::string corrected = apply_vocabulary(finished.value(), settings.dictation.vocabulary);
  if (text::is_blank(corrected)) co_return std::nullopt;
  co_return std::optional<std::string>(std::move(corrected));
}

}  // namespace talvio::desktop::commands
