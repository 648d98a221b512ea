// An instance lock shared by the fakes made from one Registry: the first
// acquire holds it, later ones hand their launch over.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/single_instance.hpp"

namespace talvio::platform::fake {

class FakeSingleInstance : public SingleInstance {
 public:
  struct Registry {
    FakeSingleInstance* holder = nullptr;
  };

  explicit FakeSingleInstance(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
  ~FakeSingleInstance() override { release(); }

  Result<Role, std::string> acquire(const Launch& self, std::function<void(Launch)> on_second) override {
    if (registry_->holder && registry_->holder != this) {
      if (registry_->holder->on_second_) registry_->holder->on_second_(self);
      return Role::Handed;
    }
    registry_->holder = this;
    on_second_ = std::move(on_second);
    return Role::First;
  }
  void release() override {
    if (registry_->holder == this) registry_->holder = nullptr;
  }

 private:
  std::shared_ptr<Registry> registry_;
  std::function<void(Launch)> on_second_;
};

}  // namespace talvio::platform::fake
