#include "lib/folders.hpp"
#include "lib/setup.hpp"

namespace talvio::desktop {

SetupSteps default_setup_steps(std::vector<std::string> args) {
  SetupSteps steps;
  steps.config_folder = config_folder;
  steps.data_folder = data_folder;
  // Services are not part of this build yet: commands that need them answer
  // that the record is not managed.
  steps.build_services = [](const std::filesystem::path&) -> Result<std::shared_ptr<Services>, std::string> {
    return std::shared_ptr<Services>();
  };
  steps.take_restart_mark = [](const Services&, std::uint64_t, const std::string&) { return RestartMark::None; };
  steps.args = std::move(args);
  return steps;
}

}  // namespace talvio::desktop
