/*
 * Fills SetupSteps with the steps of a real run, each turning its failure into the text that
 * setup_app returns as the cause.
 */
#include "wiring/setup.hpp"
#include "services/services.hpp"
#include "services/user_folders.hpp"

namespace talvio::desktop {

SetupSteps default_setup_steps(std::vector<std::string> args) {
  SetupSteps steps;
  steps.config_folder = []() -> Result<std::filesystem::path, std::string> {
    // The folders are looked up afresh in each of the two steps, so either can fail on its own.
    auto folders = user_folders();
    if (!folders.ok()) return err(std::move(folders).error());
    return folders->config;
  };
  steps.data_folder = []() -> Result<std::filesystem::path, std::string> {
    auto folders = user_folders();
    if (!folders.ok()) return err(std::move(folders).error());
    return folders->data;
  };
  steps.build_services = [](const std::filesystem::path& data) -> Result<std::shared_ptr<Services>, std::string> {
    auto services = Services::create(data);
    if (!services.ok()) return err(services.error().message());
    return std::move(services).value();
  };
  steps.take_restart_mark = [](const Services& services, std::uint64_t now, const std::string& version) {
    // This calls the free function, not the member being assigned, which would need an object.
    return take_restart_mark(services.restart_mark, now, version);
  };
  steps.args = std::move(args);
  return steps;
}

}  // namespace talvio::desktop
