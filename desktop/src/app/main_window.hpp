// Showing and hiding the one window "main", what a close request and a second
// launch do, and whether this process was started by the login entry. Every
// place that shows or hides the window goes through these; all run on the
// main thread.
#pragma once

#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/single_instance.hpp"

namespace talvio::desktop {

inline constexpr const char* kMainWindowLabel = "main";

// Un-minimizes, shows and focuses the window; each failed step is logged and
// the next still runs. No window: nothing happens.
void show_main_window(AppHandle& app);
// Tells the page to stop recording ("dictation://stop"), then hides the
// window; the event goes out even when the window is missing or hidden.
void hide_main_window(AppHandle& app);
// A close request never closes: the window is hidden instead. The caller
// prevents the close itself.
void handle_close_requested(AppHandle& app);
// A later launch of the program: shows the window unless one of its
// arguments is exactly "--autostart".
void on_second_instance(AppHandle& app, const platform::Launch& launch);
// Whether one of `args` (the program path included) is exactly "--autostart".
bool started_at_login(const std::vector<std::string>& args);

}  // namespace talvio::desktop
