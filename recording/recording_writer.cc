/*
 * Writes a recording to a new file, a line at a time. Create opens the file, writes the header and
 * hands out the writer; Record then adds events, and Finish adds the ending and closes the file.
 * They share the file and the first problem under one mutex. After a failed write WriteLine writes
 * nothing more, so no later line follows a gap.
 */
#include "recording/recording_writer.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace quelvar::recording {

std::variant<std::unique_ptr<RecordingWriter>, std::string> RecordingWriter::Create(const std::string& path,
                                                                                    const Header& header) {
  std::error_code ignored;
  // symlink_status does not follow a link, so even a link to nowhere counts as already there.
  if (std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found) {
    return path + " is already there; name a new file for the recording";
  }
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return "cannot make " + path + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
  std::unique_ptr<RecordingWriter> writer(new RecordingWriter(file));
  writer->WriteLine(HeaderLine(header));
  if (std::optional<std::string> problem = writer->Problem()) return *problem;
  return writer;
}

RecordingWriter::~RecordingWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

void RecordingWriter::Record(const HidEvent& event) {
  // Worded before the lock, so another thread waits only for the write.
  const std::string line = EventLine(FromTrace(event));
  std::lock_guard lock(mutex_);
  WriteLine(line);
}

void RecordingWriter::Finish(const Ending& ending) {
  std::lock_guard lock(mutex_);
  WriteLine(EndingLine(ending));
  if (file_ != nullptr && std::fclose(file_) != 0 && !problem_) {
    problem_ = std::string("the recording could not be completed: ") + std::strerror(errno);
  }
  // Keeps the destructor from closing the file again and turns later writes into nothing.
  file_ = nullptr;
}

std::optional<std::string> RecordingWriter::Problem() const {
  std::lock_guard lock(mutex_);
  return problem_;
}

// Record and Finish hold mutex_ here; Create need not, as no other thread has the writer yet.
void RecordingWriter::WriteLine(const std::string& line) {
  if (file_ == nullptr || problem_) return;
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fputc('\n', file_) == EOF ||
      std::fflush(file_) != 0) {
    problem_ = std::string("the recording could not be written") + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
  }
}

}  // namespace quelvar::recording
