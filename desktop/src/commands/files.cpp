#include "commands/files.hpp"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "audio/decode.hpp"
#include "commands/dictation.hpp"
#include "platform/file_dialog.hpp"
#include "services/services.hpp"

// g++ 12 inlines the coroutine frame's sized operator delete next to the
// default operator new and then warns about its own pairing; the frame is
// allocated and freed by Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio::desktop::commands {

namespace {

std::shared_ptr<Services> services_in_job(const AppHandle& app) {
  auto services = app.services();
  if (!services) throw std::runtime_error("state() called before manage() for talvio_desktop_lib::services::Services");
  return services;
}

// An opened file is held like a recording, and so may have to be kept at an
// end: its data key is fetched now. One opened for a page that ended while
// it was read waits under History for the next page.
awaitable<void> after_opening(AppHandle& app, std::uint64_t page, std::uint64_t added) {
  if (added == 0) co_return;
  fetch_data_keys_ahead(app);
  if (app.page() != page) co_await keep_for_next_page(app, added);
}

}  // namespace

CommandResult import_audio_file(const AppHandle& app, const std::filesystem::path& path, std::uint64_t* added,
                                std::uint64_t page) {
  // The name decides before the file is touched.
  if (!is_audio_file_name(path)) return err(CommandError(NotAudio{}));
  // Converted to the recording's rate while it is decoded: a file is never
  // held at its own rate, which for a long one at a high rate would cost
  // many times what the recording does.
  auto recording = decode_file_to_recording(path, MAX_AUDIO_SECONDS);
  if (!recording.ok()) return err(CommandError(std::move(recording).error()));
  const double seconds = recording->seconds;
  const std::uint64_t id = services_in_job(app)->dictation->add_pending(std::move(recording->wav), seconds, page, RecordingOrigin::File);
  if (added) *added = id;
  return recording_info_json(id, seconds, std::nullopt);
}

awaitable<Answer> file_pick(AppHandle& app, Args args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto title = args.required<std::string>("title", read_text);
  if (!title.ok()) co_return title.error();

  const std::uint64_t page = args.page();
  auto added = std::make_shared<std::uint64_t>(0);
  auto job = [&app, page, added, title = std::move(title).value()]() -> CommandResult {
    auto dialog = app.platform().file_dialog;
    if (!dialog) return err(CommandError(TaskFailed{"no file dialog is available"}));
    platform::FileFilter filter{"Audio", {}};
    for (auto extension : AUDIO_FILE_EXTENSIONS) filter.extensions.emplace_back(extension);
    auto chosen = dialog->pick_file(title, filter);
    if (!chosen.ok()) return err(CommandError(TaskFailed{std::move(chosen).error()}));
    if (!chosen.value()) return std::string("null");
    const std::filesystem::path path(*chosen.value());
    if (path.empty() || !path.is_absolute()) return err(CommandError(TaskFailed{"URL is not a valid path"}));
    // The dialog may have stayed open while the page ended: nothing is read for it.
    if (app.page() != page) return std::string("null");
    return import_audio_file(app, path, added.get(), page);
  };
  auto answered = co_await app.runtime().run_blocking(std::move(job));
  if (!answered.ok()) co_return answer_of(CommandError(TaskFailed{answered.error()}));
  co_await after_opening(app, page, *added);
  co_return answer_of(answered.value());
}

awaitable<Answer> file_open(AppHandle& app, Args args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto path = args.required<std::string>("path", read_text);
  if (!path.ok()) co_return path.error();
  // An opened file is sent next: set up the HTTP client while it is read.
  asio::post(app.runtime().blocking_pool(), [client = services.value()->providers.client] {
    if (client) client->prepare();
  });
  const std::uint64_t page = args.page();
  auto added = std::make_shared<std::uint64_t>(0);
  auto job = [&app, page, added, path = std::move(path).value()]() -> CommandResult {
    // Asked by a page that has ended: nobody would send what it opened.
    if (app.page() != page) return std::string("null");
    return import_audio_file(app, std::filesystem::path(path), added.get(), page);
  };
  auto answered = co_await app.runtime().run_blocking(std::move(job));
  if (!answered.ok()) co_return answer_of(CommandError(TaskFailed{answered.error()}));
  co_await after_opening(app, page, *added);
  co_return answer_of(answered.value());
}

}  // namespace talvio::desktop::commands
