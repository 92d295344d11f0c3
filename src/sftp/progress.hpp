// "sftp-progress": the payload and the reporters that decide when a running transfer tells the page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvane::sftp {

inline constexpr uint64_t PROGRESS_BYTE_STEP = 1 << 20;
inline constexpr uint64_t PROGRESS_ITEM_STEP = 25;

struct Progress {
  std::string session_id;
  std::string name;
  std::string direction;  // "upload", "download", "delete"
  uint64_t transferred = 0;
  uint64_t total = 0;
  bool done = false;
  std::optional<std::string> error;
};

using ProgressSink = std::function<void(const Progress&)>;

// Sends when the count reaches the total (or always with total 0 for bytes) or has grown by `step`.
class StepReporter {
 public:
  StepReporter(ProgressSink sink, std::string session_id, std::string name, std::string direction, uint64_t step,
               bool completion_test = true)
      : sink_(std::move(sink)), sid_(std::move(session_id)), name_(std::move(name)), dir_(std::move(direction)),
        step_(step), completion_(completion_test) {}

  void operator()(uint64_t transferred, uint64_t total) {
    uint64_t growth = transferred > last_ ? transferred - last_ : 0;
    if (!((completion_ && transferred >= total) || growth >= step_)) return;
    last_ = transferred;
    sink_(Progress{sid_, name_, dir_, transferred, completion_ ? total : 0, false, std::nullopt});
  }

 private:
  ProgressSink sink_;
  std::string sid_, name_, dir_;
  uint64_t step_;
  bool completion_;
  uint64_t last_ = 0;
};

inline StepReporter download_progress(ProgressSink s, std::string sid, std::string name) {
  return {std::move(s), std::move(sid), std::move(name), "download", PROGRESS_BYTE_STEP};
}
inline StepReporter upload_progress(ProgressSink s, std::string sid, std::string name) {
  return {std::move(s), std::move(sid), std::move(name), "upload", PROGRESS_BYTE_STEP};
}
inline StepReporter delete_progress(ProgressSink s, std::string sid, std::string name) {
  return {std::move(s), std::move(sid), std::move(name), "delete", PROGRESS_ITEM_STEP};
}
// The archive's size is unknown: no completion test, total 0.
inline StepReporter tar_progress(ProgressSink s, std::string sid, std::string name) {
  return {std::move(s), std::move(sid), std::move(name), "download", PROGRESS_BYTE_STEP, false};
}

// One file of a folder download, counted over the whole folder.
class DirDownloadReporter {
 public:
  DirDownloadReporter(ProgressSink sink, std::string session_id, std::string name, uint64_t folder_total,
                      uint64_t finished, uint64_t file_size)
      : sink_(std::move(sink)), sid_(std::move(session_id)), name_(std::move(name)), folder_total_(folder_total),
        finished_(finished), file_size_(file_size) {}

  void operator()(uint64_t transferred, uint64_t) {
    uint64_t running = finished_ + transferred;
    if (running < finished_) running = UINT64_MAX;  // a hostile size must not wrap
    uint64_t growth = running > last_ ? running - last_ : 0;
    if (!(growth >= PROGRESS_BYTE_STEP || running >= finished_ + file_size_)) return;
    last_ = running;
    sink_(Progress{sid_, name_, "download", running, folder_total_, false, std::nullopt});
  }

 private:
  ProgressSink sink_;
  std::string sid_, name_;
  uint64_t folder_total_, finished_, file_size_;
  uint64_t last_ = 0;
};

}  // namespace corvane::sftp
