// Answers every dialog with a prepared choice and keeps what was asked.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_dialog.hpp"

namespace talvio::platform::fake {

class FakeFileDialog : public FileDialog {
 public:
  struct Asked {
    std::string title;
    FileFilter filter;
  };

  // The next answers, in order; when empty the user cancels.
  std::vector<Result<std::optional<std::string>, std::string>> answers;

  Result<std::optional<std::string>, std::string> pick_file(const std::string& title,
                                                             const FileFilter& filter) override {
    std::lock_guard lock(mutex_);
    asked_.push_back({title, filter});
    if (answers.empty()) return std::optional<std::string>();
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  std::vector<Asked> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Asked> asked_;
};

}  // namespace talvio::platform::fake
