// The set-up step: runs once on the main thread when the event loop is
// ready and the hidden window exists. Loads the settings and publishes
// AppState, builds and publishes Services (and has the blocking pool
// gather what an earlier run left in the spare folder), builds the tray,
// registers the dictation shortcut and decides whether the window is shown.
// Any failure up to the tray ends the program; the later steps cannot fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "store/restart_mark.hpp"
#include "util/result.hpp"

namespace talvio::desktop {

using talvio::RestartMark;

// The steps that reach outside the shell, so that tests can stand in for
// the folders and the stores.
struct SetupSteps {
  std::function<Result<std::filesystem::path, std::string>()> config_folder;
  std::function<Result<std::filesystem::path, std::string>()> data_folder;
  std::function<Result<std::shared_ptr<Services>, std::string>(const std::filesystem::path& data)>
      build_services;
  // Reads and removes the mark; never fails.
  std::function<RestartMark(const Services& services, std::uint64_t now, const std::string& version)>
      take_restart_mark;
  // This process's arguments, the program path first.
  std::vector<std::string> args;
};

// The real steps: the XDG folders, Services on the data folder, the
// restart mark in the data folder.
SetupSteps default_setup_steps(std::vector<std::string> args);

// Success, or the cause's text.
Status<std::string> setup_app(AppHandle& app, const SetupSteps& steps);

// The line a set-up failure ends the program with (exit code 101).
std::string setup_failure_line(const std::string& cause);

}  // namespace talvio::desktop
