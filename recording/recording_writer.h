// Writes a field recording (recording.h) as the run goes: the header when the
// file is made, each event as the run's TracingPlatform reports it, the
// ending when the run is over. Every line is flushed as it is written, so a
// run cut short (a crash, a pulled cable, a killed program) leaves a file that
// reads up to the cut.
//
// Threading: Record may be called from the window thread and the worker
// thread of an attempt; lines never interleave.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "recording/recording.h"

namespace quelvar::recording {

class RecordingWriter {
 public:
  // Makes the file at path and writes the header; a file already there is
  // refused, never overwritten. The writer, or why there is none.
  static std::variant<std::unique_ptr<RecordingWriter>, std::string> Create(const std::string& path,
                                                                            const Header& header);

  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;
  ~RecordingWriter();

  // A TracingPlatform's listener.
  void Record(const HidEvent& event);
  // The run's ending; the file is closed after it.
  void Finish(const Ending& ending);

  // Why the first line that could not be written was not; nothing while all were.
  std::optional<std::string> Problem() const;

 private:
  explicit RecordingWriter(std::FILE* file) : file_(file) {}
  void WriteLine(const std::string& line);

  mutable std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::optional<std::string> problem_;
};

}  // namespace quelvar::recording
