#include "commands/dictation.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <span>
#include <vector>
#include <mutex>

#include "audio/audio_host.hpp"
#include "audio/capture.hpp"
#include "audio/split.hpp"
#include "commands/held_retry.hpp"
#include "commands/live.hpp"
#include "dictation/live.hpp"
#include "json/describe.hpp"
#include "json/writer.hpp"
#include "common/command_error.hpp"
#include "common/diagnostics.hpp"
#include "platform/events.hpp"
#include "services/services.hpp"
#include "store/unsent_store.hpp"
#include "state/app_state.hpp"
#include "util/clock.hpp"

// g++ 12 inlines the coroutine frame's sized operator delete next to the
// default operator new and then warns about its own pairing; the frame is
// allocated and freed by Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio::desktop::commands {

namespace {

// Inside a blocking job the records are taken again from the handle; they
// are published before any command runs, so a missing one ends the job as
// a failed background task.
std::shared_ptr<Services> services_in_job(const AppHandle& app) {
  auto services = app.services();
  if (!services) throw std::runtime_error("state() called before manage() for talvio_desktop_lib::services::Services");
  return services;
}

DictationChoices choices_of(const DictationSettings& settings) {
  DictationChoices c;
  c.provider = settings.provider;
  c.models = settings.models;
  c.language = settings.language;
  c.vocabulary = settings.vocabulary;
  c.speakers = settings.speakers;
  return c;
}

struct Stopped {
  std::uint64_t id = 0;
  double seconds = 0.0;
  // The live session of this recording, to be finished for its text.
  std::shared_ptr<LiveSession> live;
};

// Takes the running recording out of its slot: any, or only that of `page`.
std::optional<TakenRecording> take_running(Services& services, std::optional<std::uint64_t> page) {
  std::lock_guard lock(services.recording.mutex);
  if (!services.recording.value) return std::nullopt;
  if (page && services.recording_page != *page) return std::nullopt;
  TakenRecording running{std::move(services.recording.value), services.recording_generation.load(),
                         services.recording_page};
  services.recording.value.reset();
  services.recording_page = 0;
  return running;
}

// Stops a recording taken out of its slot and holds it in the registry,
// owned by the page that started it.
Result<Stopped, CommandError> stop_taken(const AppHandle& app, Services& services, TakenRecording running) {
  const std::shared_ptr<SampleBuffer> buffer = running.handle->buffer();
  const std::uint32_t rate = running.handle->sample_rate();
  auto clip = stop_capture(std::move(*running.handle));
  std::shared_ptr<LiveSession> live;
  {
    // A session of a later recording (the next page's, when an ended page's
    // recording is stopped late) is not this one's to end.
    std::lock_guard lock(services.live.mutex);
    if (services.live.value && services.live.value->generation <= running.generation) {
      live = std::exchange(services.live.value, nullptr);
    }
  }
  if (live) {
    auto state = app.app_state();
    const bool allowed = state && live_allowed(settings_snapshot(*state));
    if (!allowed || live->generation != running.generation) {
      live_close(live->feed);
      live.reset();
    }
  }
  if (!clip.ok()) {
    // Whatever the device delivered before the failure is still the
    // user's recording: keep it pending rather than drop it with the error.
    std::vector<float> salvaged;
    if (buffer) {
      std::lock_guard lock(buffer->mutex);
      salvaged.swap(buffer->samples);
    }
    // A session left unfinished ends its audio; nobody reads its text.
    if (salvaged.empty()) return err(CommandError(std::move(clip).error()));
    std::fprintf(stderr, "talvio: could not stop the recording cleanly: %s\n", clip.error().message().c_str());
    clip = AudioClip{std::move(salvaged), rate};
  }
  const AudioClip& sound = clip.value();
  if (live) {
    // The samples the feed steps had not sent yet.
    const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(live->position, sound.samples.size()));
    live_feed(live->feed, std::span<const float>(sound.samples).subspan(from), sound.rate);
  }
  const double seconds =
      sound.rate == 0 ? 0.0 : static_cast<double>(sound.samples.size()) / static_cast<double>(sound.rate);
  const std::uint64_t id = services.dictation->add_recording(sound, seconds, encode_recording, running.page);
  return Stopped{id, seconds, std::move(live)};
}

// The stop of page `page` (any page when none is given).
Result<Stopped, CommandError> stop_blocking(const AppHandle& app, std::optional<std::uint64_t> page) {
  auto services = services_in_job(app);
  std::lock_guard stop_lock(services->recording_stops.stopping);
  auto running = take_running(*services, page);
  if (!running) return err(CommandError(NotRecording{}));
  return stop_taken(app, *services, std::move(*running));
}

}  // namespace

awaitable<void> keep_for_next_page(AppHandle& app, std::uint64_t id) {
  auto services = app.services();
  if (!services) co_return;
  std::shared_ptr<Dictation> dictation = services->dictation;
  // A scrap too short to send (a stop just as the page went) would sit in
  // the list for ever.
  if (dictation->discard_if_scrap(id)) co_return;
  auto kept = co_await dictation->keep_pending(app.runtime(), id, unix_time_now());
  if (kept.ok()) {
    announce_unsent_changed(app);
  } else if (kept.error().kind != DictationError::Kind::NoRecording) {
    // NoRecording: sent, discarded or taken by a wind-up meanwhile.
    log_could_not("keep the recording of the page that ended", kept.error().message());
    // Held again in memory, listed for the next page (or claimed by its
    // page's wind-up, still to come): the next page lists it either way.
    announce_unsent_changed(app);
  }
}

void fetch_data_keys_ahead(AppHandle& app) {
  auto services = app.services();
  if (!services || (services->unsent_key.cached() && services->history_key.cached())) return;
  // One fetch at a time: a frozen keyring holds one thread of the
  // credential pool, not one per recording made or file opened while it
  // stays frozen, and none that recording or files need.
  if (services->fetching_data_keys.exchange(true)) return;
  asio::post(app.runtime().credential_pool(), [services] {
    if (auto fetched = services->prefetch_data_keys(true); !fetched.ok()) {
      log_could_not("fetch the data keys", fetched.error().message());
    }
    services->fetching_data_keys.store(false);
  });
}

void announce_unsent_changed(const AppHandle& app) {
  if (auto events = app.platform().events) events->emit(kUnsentChangedEvent, "null");
}

bool take_recording_of_page(const AppHandle& app, std::uint64_t page) {
  auto services = app.services();
  if (!services) return false;
  RecordingStops& stops = services->recording_stops;
  std::lock_guard lock(stops.taken_mutex);
  auto running = take_running(*services, page);
  if (!running) return false;
  stops.taken_at_page_end.push_back(std::move(*running));
  return true;
}

bool stop_recording_for_wind_up(const AppHandle& app, std::optional<std::uint64_t> page) {
  auto services = app.services();
  if (!services) return false;
  RecordingStops& stops = services->recording_stops;
  std::vector<Result<Stopped, CommandError>> stopped;
  {
    // A stop of the page's own that took its recording first holds this
    // until the recording is in the registry.
    std::lock_guard stop_lock(stops.stopping);
    std::vector<TakenRecording> to_stop;
    {
      std::lock_guard lock(stops.taken_mutex);
      auto& taken_at_page_end = stops.taken_at_page_end;
      for (auto it = taken_at_page_end.begin(); it != taken_at_page_end.end();) {
        if (page && it->page != *page) {
          ++it;
          continue;
        }
        to_stop.push_back(std::move(*it));
        it = taken_at_page_end.erase(it);
      }
      // The program's end stops whatever runs too (under the same lock, so a
      // page end that takes it meanwhile cannot hide it); a page's end only
      // what it took.
      if (!page) {
        if (auto running = take_running(*services, std::nullopt)) to_stop.push_back(std::move(*running));
      }
    }
    for (auto& running : to_stop) stopped.push_back(stop_taken(app, *services, std::move(running)));
  }
  bool any = false;
  for (auto& one : stopped) {
    if (!one.ok()) {
      if (!one.error().as<NotRecording>()) {
        log_could_not("stop the recording in progress", command_error_message(one.error()));
      }
      continue;
    }
    any = true;
    // Nobody is left to read a live transcript.
    if (one->live) live_close(one->live->feed);
  }
  return any;
}

std::string recording_info_json(std::uint64_t id, double seconds, const std::optional<std::string>& live_text) {
  json::Writer w;
  w.begin_object();
  w.key("id");
  w.number(id);
  w.key("seconds");
  w.number(seconds);
  if (live_text) {
    w.key("liveText");
    w.string(*live_text);
  }
  w.end_object();
  return w.take();
}

std::string dictation_outcome_json(const DictationOutcome& outcome) {
  Json out = Json::object();
  switch (outcome.kind) {
    case DictationOutcome::Kind::Transcribed:
      out["kind"] = "transcribed";
      out["text"] = outcome.text;
      break;
    case DictationOutcome::Kind::NeedsConsent: out["kind"] = "needsConsent"; break;
    case DictationOutcome::Kind::Held:
      out["kind"] = "held";
      out["recording"] = unsent_recording_json(outcome.recording);
      break;
  }
  return json::dump(out);
}

Result<SendSource, std::string> read_send_source(const Json& value) {
  if (!value.is_object()) {
    return err(json::invalid_type_text(value, "internally tagged enum SendSource"));
  }
  auto kind = value.find("kind");
  if (kind == value.end()) return err(std::string("missing field `kind`"));
  if (!kind->is_string()) {
    return err(json::invalid_type_text(*kind, "variant identifier"));
  }
  const auto& tag = kind->get_ref<const std::string&>();
  if (tag != "pending" && tag != "unsent") {
    return err("unknown variant `" + tag + "`, expected `pending` or `unsent`");
  }
  auto id = value.find("id");
  if (id == value.end()) return err(std::string("missing field `id`"));
  if (tag == "pending") {
    auto number = read_u64(*id);
    if (!number.ok()) return err(std::move(number).error());
    return SendSource{SendSource::Pending{number.value()}};
  }
  auto text = read_text(*id);
  if (!text.ok()) return err(std::move(text).error());
  return SendSource{SendSource::Unsent{std::move(text).value()}};
}

Answer dictation_discard(AppHandle& app, const Args& args) {
  auto services = need_services(app);
  if (!services.ok()) return services.error();
  auto id = args.required<std::uint64_t>("id", read_u64);
  if (!id.ok()) return id.error();
  services.value()->dictation->discard_pending(id.value());
  return answer_null();
}

awaitable<Answer> recording_start(AppHandle& app, Args args) {
  auto state = need_app_state(app);
  if (!state.ok()) co_return state.error();
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  std::optional<std::string> device = settings_snapshot(*state.value()).dictation.input_device;

  auto job = [&app, page = args.page(),
              device = std::move(device)]() -> Result<std::optional<std::uint64_t>, CommandError> {
    auto services = services_in_job(app);
    std::lock_guard lock(services->recording.mutex);
    // A second start while recording changes nothing.
    if (services->recording.value) return std::optional<std::uint64_t>();
    // Asked by a page that has ended since: nobody would stop it. Checked
    // under the recording's lock, which the end of a page takes too.
    if (app.page() != page) return std::optional<std::uint64_t>();
    auto events = app.platform().events;
    LevelCallback on_level = [events](float level) {
      if (events) events->emit("recording://level", json::format_f32(level));
    };
    // A recording whose microphone (or sound server) went away for good has
    // ended by itself: the page stops it as the user would, and so keeps
    // and sends what was recorded.
    EndedCallback on_ended = [events](const CaptureError&) {
      if (events) events->emit("dictation://stop", "null");
    };
    auto started = start_capture(*services->audio_host(), device, std::move(on_level), std::move(on_ended));
    if (!started.ok()) return err(CommandError(std::move(started).error()));
    const std::uint64_t generation = services->recording_generation.fetch_add(1) + 1;
    services->recording.value = std::make_shared<CaptureHandle>(std::move(started).value());
    services->recording_page = page;
    return std::optional<std::uint64_t>(generation);
  };
  auto started = co_await app.runtime().run_blocking(std::move(job));
  if (!started.ok()) co_return answer_of(CommandError(TaskFailed{started.error()}));
  if (!started.value().ok()) co_return answer_of(started.value().error());
  if (auto generation = started.value().value()) {
    start_live_transcript(app, *generation);
    // The recording will be sent: set up the HTTP client while it runs.
    asio::post(app.runtime().blocking_pool(), [services = services.value()] {
      if (services->providers.client) services->providers.client->prepare();
    });
    fetch_data_keys_ahead(app);
  }
  co_return answer_null();
}

awaitable<Answer> recording_stop(AppHandle& app, Args args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  // Only the asking page's own recording: one a later page started is not
  // this page's to stop.
  auto job = [&app, page = args.page()] { return stop_blocking(app, page); };
  auto stopped = co_await app.runtime().run_blocking(std::move(job));
  if (!stopped.ok()) co_return answer_of(CommandError(TaskFailed{stopped.error()}));
  if (!stopped.value().ok()) co_return answer_of(stopped.value().error());
  Stopped info = std::move(stopped.value().value());
  std::optional<std::string> live_text;
  if (info.live) {
    // Made outside the co_await: the feed is an aggregate (see runtime.hpp).
    auto finishing = finish_live_text(app, std::move(info.live->feed));
    live_text = co_await std::move(finishing);
  }
  // The page that asked has ended meanwhile and will never see the id.
  if (app.page() != args.page()) {
    co_await keep_for_next_page(app, info.id);
  } else if (live_text) {
    // The live text stands in for its transcription: like a transcribed
    // send's, the recording goes once a draft write holding the text lands.
    services.value()->dictation->mark_answered(info.id);
  }
  co_return Answer::ok(recording_info_json(info.id, info.seconds, live_text));
}

awaitable<Answer> dictation_send(AppHandle& app, Args args) {
  auto state = need_app_state(app);
  if (!state.ok()) co_return state.error();
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto source = args.required<SendSource>("source", read_send_source);
  if (!source.ok()) co_return source.error();

  // Read once: a change of the settings while the send runs does not
  // affect it.
  const Settings settings = settings_snapshot(*state.value());
  const auto language = static_cast<std::size_t>(services.value()->ui_language());
  SendRequest request;
  request.source = std::move(source).value();
  request.settings = choices_of(settings.dictation);
  request.locale = std::string(UI_LOCALES[language]);
  request.speaker_word = std::string(SPEAKER_WORDS[language]);
  request.now = unix_time_now();
  request.consent = settings.data_processing_consent;
  const std::uint64_t page = args.page();
  request.wanted = [&app, page] { return app.page() == page; };
  request.owner = page;

  std::shared_ptr<Services> held = services.value();
  auto outcome = co_await send_recording(app.runtime(), *held->dictation, std::move(request));
  // Its page ended while it ran: what the send kept is shown to the next one.
  const bool kept = outcome.ok() ? outcome.value().kind == DictationOutcome::Kind::Held
                                 : outcome.error().kind == DictationError::Kind::Kept;
  // One whose keep failed is held in memory again, listed with the kept.
  const bool transcribed = outcome.ok() && outcome.value().kind == DictationOutcome::Kind::Transcribed;
  if ((kept || !transcribed) && app.page() != page) announce_unsent_changed(app);
  // One that could be kept nowhere is held in memory, listed: tried again
  // as room returns, even if no page lists it.
  if (!outcome.ok() && !held->dictation->listed_held_entries().empty()) retry_held_later(app);
  if (!outcome.ok()) co_return answer_of(CommandError(std::move(outcome).error()));
  co_return Answer::ok(dictation_outcome_json(outcome.value()));
}

awaitable<Answer> audio_devices(AppHandle& app, Args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto job = [host = services.value()->audio_host()] { return list_input_devices(*host); };
  auto listed = co_await app.runtime().run_blocking(std::move(job));
  if (!listed.ok()) co_return answer_of(CommandError(TaskFailed{listed.error()}));
  if (!listed.value().ok()) co_return answer_of(CommandError(listed.value().error()));
  Json list = Json::array();
  for (const auto& device : listed.value().value()) list.push_back(input_device_to_json(device));
  co_return Answer::ok(json::dump(list));
}

}  // namespace talvio::desktop::commands
