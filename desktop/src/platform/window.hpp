// The one application window ("main"), as the shell sees it: shown, hidden,
// un-minimized, focused, and the few changes the page may ask for (minimize,
// drag, maximize toggle). Every operation may fail with a text the caller
// logs; none of them throws. Called on the main thread only.
#pragma once

#include <string>

#include "util/result.hpp"

namespace talvio::platform {

class Window {
 public:
  virtual ~Window() = default;

  virtual Status<std::string> unminimize() = 0;
  virtual Status<std::string> show() = 0;
  virtual Status<std::string> focus() = 0;
  virtual Status<std::string> hide() = 0;
  virtual Status<std::string> minimize() = 0;
  virtual Status<std::string> toggle_maximize() = 0;
  // Moves the window with the pointer while the mouse button is held.
  virtual Status<std::string> start_dragging() = 0;

  virtual bool visible() const = 0;
  virtual bool minimized() const = 0;
  // Whether the window holds the input focus (it is the active window).
  virtual bool focused() const { return false; }
};

}  // namespace talvio::platform
