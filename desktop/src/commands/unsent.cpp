#include "commands/unsent.hpp"

#include "commands/awaiting.hpp"
#include "commands/held_retry.hpp"
#include "commands/store_jobs.hpp"
#include "common/command_error.hpp"
#include "commands/wind_up.hpp"
#include "dictation/dictation.hpp"
#include "services/services.hpp"
#include "json/writer.hpp"
#include "store/unsent_store.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> unsent_list(AppHandle& app, Args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  // A page loaded while the wind-up of the one before it still writes
  // lists what that wind-up keeps; waited for without a thread.
  co_await wind_ups_over(services.value(), std::chrono::seconds(30));
  auto job = [&app] {
    auto services = services_for_job(app);
    auto listed = services->unsent->list_with_problems();
    Json list = Json::array();
    for (const auto& recording : listed.recordings) list.push_back(unsent_recording_json(recording));
    // Recordings an end could not write anywhere stay held in memory and
    // are listed with the kept ones, to be sent or deleted the same way;
    // "held" tells the page they are written nowhere yet.
    const auto held = services->dictation->listed_held();
    for (const auto& recording : held) {
      Json one = unsent_recording_json(recording);
      one["held"] = true;
      list.push_back(std::move(one));
    }
    // Held by a keep that failed after its page's end, say: tried again too.
    if (!held.empty()) retry_held_later(app);
    if (!listed.error) return Answer::ok(json::dump(list));
    // A folder that cannot be listed must not hide what is listed still,
    // above all what is held in memory exactly when storage fails.
    nlohmann::json failure = serialize_command_error(CommandError(*listed.error));
    failure["recordings"] = nlohmann::json::parse(json::dump(list));
    return Answer::error(failure.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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
    // A retry is writing a held one right now, under this same id: once that
    // is over it is a kept file to remove, or held again to discard. Only
    // that keep is waited for, not any other in flight.
    if (auto held = services->dictation->held_listed_as(id); held && services->dictation->being_kept(*held)) {
      services->dictation->wait_for_keep(*held, std::chrono::steady_clock::now() + kEndDeadline);
    }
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
