// The error of recording from a microphone and of listing the microphones.
// Its message is what the page shows; code() and detail() feed the command
// error the shell sends to the page.
#pragma once

#include <optional>
#include <string>

namespace talvio {

struct CaptureError {
  enum class Kind { NoDevice, DeviceGone, PermissionDenied, Busy, Device };
  Kind kind;
  std::string text;  // Device only: the audio layer's or our own text

  static CaptureError no_device() { return {Kind::NoDevice, {}}; }
  static CaptureError device_gone() { return {Kind::DeviceGone, {}}; }
  static CaptureError permission_denied() { return {Kind::PermissionDenied, {}}; }
  static CaptureError busy() { return {Kind::Busy, {}}; }
  static CaptureError device(std::string t) { return {Kind::Device, std::move(t)}; }

  std::string message() const {
    switch (kind) {
      case Kind::NoDevice: return "no microphone was found";
      case Kind::DeviceGone: return "the chosen microphone is not connected";
      case Kind::PermissionDenied: return "access to the microphone was refused";
      case Kind::Busy: return "the microphone is in use by another app";
      case Kind::Device: return "the microphone failed: " + text;
    }
    return {};
  }
  // The page's error code.
  const char* code() const {
    switch (kind) {
      case Kind::NoDevice: return "noDevice";
      case Kind::DeviceGone: return "deviceGone";
      case Kind::PermissionDenied: return "permissionDenied";
      case Kind::Busy: return "busy";
      case Kind::Device: return "device";
    }
    return "";
  }
  // Device's carried text alone, without the "the microphone failed: " lead.
  std::optional<std::string> detail() const {
    if (kind == Kind::Device) return text;
    return std::nullopt;
  }
  bool operator==(const CaptureError&) const = default;
};

}  // namespace talvio
