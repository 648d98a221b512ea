// A hotkey service in memory: registrations are kept in a list, some hotkeys
// can be marked as held by another program, unregistering can be made to
// fail, and a test can press a registered hotkey.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/global_shortcut.hpp"

namespace talvio::platform::fake {

class FakeGlobalShortcut : public GlobalShortcut {
 public:
  std::vector<Hotkey> taken;  // held elsewhere: registering them fails
  bool fail_unregister = false;

  bool is_registered(const Hotkey& hotkey) override {
    std::lock_guard lock(mutex_);
    return find(hotkey) != registered_.end();
  }
  Status<std::string> register_hotkey(const Hotkey& hotkey, HotkeyHandler handler) override {
    std::lock_guard lock(mutex_);
    for (const auto& t : taken) {
      if (t == hotkey) return err(std::string("held by another program"));
    }
    if (find(hotkey) != registered_.end()) return err(std::string("already registered"));
    registered_.push_back({hotkey, std::move(handler)});
    return {};
  }
  Status<std::string> unregister(const Hotkey& hotkey) override {
    std::lock_guard lock(mutex_);
    if (fail_unregister) return err(std::string("cannot let go"));
    auto found = find(hotkey);
    if (found == registered_.end()) return err(std::string("not registered"));
    registered_.erase(found);
    return {};
  }

  std::vector<Hotkey> registered() const {
    std::lock_guard lock(mutex_);
    std::vector<Hotkey> out;
    for (const auto& r : registered_) out.push_back(r.hotkey);
    return out;
  }
  // Calls the handler of a registered hotkey; false when none matches.
  bool press(const Hotkey& hotkey, KeyState state = KeyState::Pressed) {
    HotkeyHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto found = find(hotkey);
      if (found == registered_.end()) return false;
      handler = found->handler;
    }
    if (handler) handler(hotkey, state);
    return true;
  }

 private:
  struct Entry {
    Hotkey hotkey;
    HotkeyHandler handler;
  };
  std::vector<Entry>::iterator find(const Hotkey& hotkey) {
    for (auto it = registered_.begin(); it != registered_.end(); ++it) {
      if (it->hotkey == hotkey) return it;
    }
    return registered_.end();
  }
  std::vector<Entry>::const_iterator find(const Hotkey& hotkey) const {
    return const_cast<FakeGlobalShortcut*>(this)->find(hotkey);
  }

  mutable std::mutex mutex_;
  std::vector<Entry> registered_;
};

}  // namespace talvio::platform::fake
