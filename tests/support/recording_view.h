// A view that remembers every window operation, in order. Safe to call from
// the window thread and the worker thread at once.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "update/update_view.h"

namespace quelvar::testing {

// Appends each operation to one of three lists, one per kind, under a single mutex. The order is
// kept within a list, but not between a status text and a progress position. The getters return
// copies made under the lock, so a test can go through them while another thread keeps appending.
class RecordingView final : public UpdateView {
 public:
  void SetStatusText(const std::string& text) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(text);
  }
  void SetUpdateButtonEnabled(bool enabled) override {
    std::lock_guard lock(mutex_);
    buttons_.push_back(enabled);
  }
  void SetProgress(int position) override {
    std::lock_guard lock(mutex_);
    progress_.push_back(position);
  }

  std::vector<std::string> Statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<bool> Buttons() const {
    std::lock_guard lock(mutex_);
    return buttons_;
  }
  std::vector<int> Progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::string LastStatus() const {
    std::lock_guard lock(mutex_);
    // An empty result means either no status yet or an empty text set last; Statuses() tells them
    // apart.
    return statuses_.empty() ? std::string() : statuses_.back();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    statuses_.clear();
    buttons_.clear();
    progress_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> statuses_;
  std::vector<bool> buttons_;
  std::vector<int> progress_;
};

}  // namespace quelvar::testing
