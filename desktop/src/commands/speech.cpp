/*
 * Answers the page's read-aloud commands: listing voices, picking a text file, and starting,
 * stopping, pausing or resuming a reading. A missing record or a bad argument is answered before
 * any work starts. speech_read notes its page in reading_page and then awaits read_aloud, while
 * the control commands reach the same SpeechControl through the blocking pool. stop_reading_of
 * compares the noted page, so the number has to be stored before the reading begins.
 */
#include "commands/speech.hpp"

#include <filesystem>

#include "commands/keys.hpp"
#include "json/writer.hpp"
#include "platform/events.hpp"
#include "platform/file_dialog.hpp"
#include "reader.hpp"
#include "services/services.hpp"
#include "state/app_state.hpp"
#include "text_file.hpp"
#include "tts/voices.hpp"

// g++ 12 inlines the coroutine frame's sized operator delete next to the
// default operator new and then warns about its own pairing; the frame is
// allocated and freed by Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio::desktop::commands {

namespace {

// Any value other than one of the five names is Mistral.
Result<TtsProvider, std::string> read_tts_provider_leniently(const Json& value) {
  // Gives no error for any value: a number, null or an unknown name falls through to the default,
  // and the parse error is dropped.
  if (value.is_string()) {
    auto parsed = parse_tts_provider(value.get<std::string>());
    if (parsed.ok()) return parsed.value();
  }
  return TtsProvider::Mistral;
}

std::string outcome_json(ReadOutcome outcome) {
  json::Writer w;
  w.begin_object();
  w.key("kind");
  w.string(text_of(outcome));
  w.end_object();
  return w.take();
}

// Part 2 of 5 becomes an object with "part" 2 and "parts" 5, the payload of the progress event.
std::string progress_json(std::uint64_t part, std::uint64_t parts) {
  json::Writer w;
  w.begin_object();
  w.key("part");
  w.number(part);
  w.key("parts");
  w.number(parts);
  w.end_object();
  return w.take();
}

// No voices give an empty array, not null.
std::string voices_json(const std::vector<VoiceEntry>& voices) {
  json::Writer w;
  w.begin_array();
  for (const auto& v : voices) {
    w.begin_object();
    w.key("id");
    w.string(v.id);
    w.key("name");
    w.string(v.name);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// The three control commands: one job on the blocking pool, answer null.
template <class Job>
awaitable<Answer> control_command(AppHandle& app, Job job) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  // The job takes its own share of the control, so the object outlives the wait on the pool.
  std::shared_ptr<SpeechControl> control = services.value()->speech;
  auto run = [control, job] { job(*control); };
  // Tells only whether the job ran to its end. Whatever the control call returns is dropped, so
  // the page gets null whether or not a reading was under way.
  auto done = co_await app.runtime().run_blocking(std::move(run));
  if (!done.ok()) co_return answer_of(CommandError(TaskFailed{done.error()}));
  co_return answer_null();
}

}  // namespace

awaitable<Answer> tts_voices(AppHandle& app, Args args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto provider = args.required<TtsProvider>("provider", read_tts_provider_leniently);
  if (!provider.ok()) co_return provider.error();
  // The key has to be at hand before the provider is asked; a failed read ends the command here
  // with the key's own error.
  auto key = co_await read_group_key(app, key_group(*provider));
  if (!key.ok()) co_return answer_of(key.error());
  const ProviderAccess access = services.value()->speech->provider_access;
  auto voices = co_await list_tts_voices(*provider, std::move(key).value(), access);
  if (!voices.ok()) co_return answer_of(CommandError(std::move(voices).error()));
  co_return Answer{Answer::Kind::Ok, voices_json(voices.value())};
}

awaitable<Answer> text_pick(AppHandle& app, Args args) {
  auto title = args.required<std::string>("title", read_text);
  if (!title.ok()) co_return title.error();
  // Picking and reading both block, so they share one job on the pool. The job gives a
  // CommandResult, which keeps its own errors apart from the loss of the job itself.
  auto job = [&app, title = std::move(title).value()]() -> CommandResult {
    auto dialog = app.platform().file_dialog;
    if (!dialog) return err(CommandError(TaskFailed{"no file dialog is available"}));
    platform::FileFilter filter{"Text", {}};
    for (auto extension : TEXT_FILE_EXTENSIONS) filter.extensions.emplace_back(extension);
    auto chosen = dialog->pick_file(title, filter);
    if (!chosen.ok()) return err(CommandError(TaskFailed{std::move(chosen).error()}));
    // A dialog closed without a choice is a success with JSON null, which the page can tell from a
    // picked text, always a JSON string.
    if (!chosen.value()) return std::string("null");
    const std::filesystem::path path(*chosen.value());
    if (path.empty() || !path.is_absolute()) return err(CommandError(TaskFailed{"URL is not a valid path"}));
    auto text = read_text_file(path);
    if (!text.ok()) return err(CommandError(std::move(text).error()));
    json::Writer w;
    w.string(text.value());
    return w.take();
  };
  auto answered = co_await app.runtime().run_blocking(std::move(job));
  // Two layers are unpacked: a lost job answers TaskFailed here, and the job's own text or error
  // is answered below.
  if (!answered.ok()) co_return answer_of(CommandError(TaskFailed{answered.error()}));
  co_return answer_of(answered.value());
}

void stop_reading_of(const AppHandle& app, std::optional<std::uint64_t> page) {
  auto services = app.services();
  if (!services || !services->speech) return;
  // With reading_page at 4, the wind-up of page 3 returns here; a call without a page skips the
  // comparison and stops any reading.
  if (page && services->reading_page.load() != *page) return;
  services->speech->stop_reading();
}

awaitable<Answer> speech_read(AppHandle& app, Args args) {
  auto state = need_app_state(app);
  if (!state.ok()) co_return state.error();
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto text = args.required<std::string>("text", read_text);
  if (!text.ok()) co_return text.error();

  // One snapshot serves the whole request, so consent, provider, voices and speed belong together,
  // and a later settings change does not alter this request.
  const Settings settings = settings_snapshot(*state.value());
  ReadRequest request;
  request.text = std::move(text).value();
  request.consent = settings.data_processing_consent;
  request.provider = settings.speech.provider;
  request.voices = settings.speech.voices;
  request.speed = settings.speech.speed;
  // The end of a page raises the page number before its wind-up stops the
  // reading: a reading that began too late for that stop ends here.
  request.wanted = [&app, page = args.page()] { return app.page() == page; };

  // A refused event or an unreachable page does not stop the reading.
  std::shared_ptr<platform::EventSink> events = app.platform().events;
  ProgressCallback progress = [events](std::uint64_t part, std::uint64_t parts) {
    if (events) events->emit("speech://progress", progress_json(part, parts));
  };
  // Held in the coroutine's frame because read_aloud gets only a reference and the control must
  // live until the await is over.
  std::shared_ptr<SpeechControl> control = services.value()->speech;
  // Stored before the await, so a wind-up of this page finds its number while the reading runs.
  // Nothing here clears it afterwards; the next speech_read overwrites it.
  services.value()->reading_page.store(args.page());
  auto outcome = co_await read_aloud(std::move(request), *control, std::move(progress), app.runtime());
  if (!outcome.ok()) co_return answer_of(CommandError(std::move(outcome).error()));
  co_return Answer{Answer::Kind::Ok, outcome_json(outcome.value())};
}

// Stops the reading without comparing pages, unlike stop_reading_of.
awaitable<Answer> speech_stop(AppHandle& app, Args) {
  co_return co_await control_command(app, [](SpeechControl& c) { c.stop_reading(); });
}

awaitable<Answer> speech_pause(AppHandle& app, Args) {
  co_return co_await control_command(app, [](SpeechControl& c) { c.pause_reading(); });
}

awaitable<Answer> speech_resume(AppHandle& app, Args) {
  co_return co_await control_command(app, [](SpeechControl& c) { c.resume_reading(); });
}

}  // namespace talvio::desktop::commands
