// The platform facilities the shell and the commands use, one interface per
// facility (each declared in its own header beside this one, with a Linux
// implementation in linux/ and a fake in fake/). Commands reach them through
// the AppHandle; a missing facility is a null pointer.
#pragma once

#include <memory>

namespace talvio::platform {

class EventSink;
class Window;
class Tray;
class GlobalShortcut;
class Opener;
class FileDialog;
class Clipboard;
class Autostart;
class Process;

struct Facilities {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Window> window;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<GlobalShortcut> shortcut;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<FileDialog> file_dialog;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<Process> process;
};

}  // namespace talvio::platform
