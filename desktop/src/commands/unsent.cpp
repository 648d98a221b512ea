#include "commands/unsent.hpp"

#include "commands/store_jobs.hpp"
#include "commands/wind_up.hpp"
#include "dictation/dictation.hpp"
#include "services/services.hpp"
#include "json/writer.hpp"
#include "store/unsent_store.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> unsent_list(AppHandle& app, Args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto job = [&app] {
    // A page loaded while the wind-up of the one before it still writes
    // lists what that wind-up keeps.
    wait_for_wind_up(std::chrono::seconds(30));
    auto services = services_for_job(app);
    auto listed = services->unsent->list();
    if (!listed.ok()) return answer_of(CommandError(listed.error()));
    Json list = Json::array();
    for (const auto& recording : listed.value()) list.push_back(unsent_recording_json(recording));
    // Recordings an end could not write anywhere stay held in memory and
    // are listed with the kept ones, to be sent or deleted the same way.
    for (const auto& recording : services->dictation->listed_held()) list.push_back(unsent_recording_json(recording));
    return Answer::ok(json::dump(list));
  };
  co_return co_await answer_from_blocking(app, std::move(job));
}

awaitable<Answer> unsent_delete(AppHandle& app, Args args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto id = args.required<std::string>("id", read_text);
  if (!id.ok()) co_return id.error();
  auto job = [&app, id = std::move(id).value()] {
    auto services = services_for_job(app);
    if (auto held = services->dictation->held_listed_as(id)) {
      services->dictation->discard_pending(*held);
      return answer_null();
    }
    auto removed = services->unsent->remove(id);
    if (!removed.ok()) return answer_of(CommandError(removed.error()));
    return answer_null();
  };
  co_return co_await answer_from_blocking(app, std::move(job));
}

}  // namespace talvio::desktop::commands
