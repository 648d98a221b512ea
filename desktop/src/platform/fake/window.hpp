// A window that keeps its state in fields, logs each call in order and can
// be told to fail any step.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/window.hpp"

namespace talvio::platform::fake {

// Operations pass their name and a state change to one helper, which logs the name and then
// refuses or applies the change. Queries read the fields directly and are not logged, and a test
// can set those fields to choose a starting state.
class FakeWindow : public Window {
 public:
  bool is_visible = false;
  bool is_minimized = false;
  bool is_focused = false;
  bool is_maximized = false;
  std::vector<std::string> calls;
  std::set<std::string> failing;  // names of calls that fail

  Status<std::string> unminimize() override {
    return step("unminimize", [&] { is_minimized = false; });
  }
  Status<std::string> show() override { return step("show", [&] { is_visible = true; }); }
  Status<std::string> focus() override { return step("focus", [&] { is_focused = true; }); }
  Status<std::string> hide() override {
    // Hiding drops focus too, while the minimized and maximized flags stay.
    return step("hide", [&] {
      is_visible = false;
      is_focused = false;
    });
  }
  Status<std::string> minimize() override { return step("minimize", [&] { is_minimized = true; }); }
  Status<std::string> toggle_maximize() override {
    return step("toggle_maximize", [&] { is_maximized = !is_maximized; });
  }
  Status<std::string> start_dragging() override { return step("start_dragging", [] {}); }
  bool visible() const override { return is_visible; }
  bool minimized() const override { return is_minimized; }
  bool focused() const override { return is_focused; }

 private:
  template <class F>
  Status<std::string> step(const std::string& name, F apply) {
    // Logged before the failure check, so refused calls show up as well: with "show" in failing,
    // show() adds "show" to calls, returns "show refused" and leaves is_visible unchanged.
    calls.push_back(name);
    if (failing.count(name)) return err(name + " refused");
    apply();
    return {};
  }
};

}  // namespace talvio::platform::fake
