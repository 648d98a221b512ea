// The small Qt-backed facilities: clipboard, file dialog and process
// control.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

#include "platform/clipboard.hpp"
#include "platform/file_dialog.hpp"
#include "platform/process.hpp"

namespace talvio::platform::linux_desktop {

class QtClipboard : public Clipboard {
 public:
  Status<std::string> write_text(const std::string& text) override;
};

class QtFileDialog : public FileDialog {
 public:
  explicit QtFileDialog(QWidget* parent) : parent_(parent) {}
  Result<std::optional<std::string>, std::string> pick_file(const std::string& title,
                                                             const FileFilter& filter) override;

 private:
  QPointer<QWidget> parent_;
};

class QtProcess : public Process {
 public:
  // `release_lock` lets go of the single-instance lock before the new
  // process starts, or it would take itself for a second launch;
  // `retake_lock` takes it back when the new process cannot be started.
  // `program` is what a restart starts (empty: this program's own file);
  // an installed program restarts through its tree's "current" link, so an
  // update that was switched in runs.
  QtProcess(std::function<void()> release_lock, std::function<void()> retake_lock, std::string program = {})
      : release_lock_(std::move(release_lock)), retake_lock_(std::move(retake_lock)), program_(std::move(program)) {}
  void exit(int code) override;
  Status<std::string> relaunch() override;

 private:
  std::function<void()> release_lock_;
  std::function<void()> retake_lock_;
  std::string program_;
};

}  // namespace talvio::platform::linux_desktop
