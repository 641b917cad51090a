#include "sim/bounded_file.h"

#if defined(_WIN32)
#include <filesystem>
#include <fstream>
#else
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quelvar::sim {
namespace {

// The reasons about a file's type and size, which say what would be read.
class Limits {
 public:
  Limits(std::size_t maxBytes, std::string_view kind)
      : maxBytes_(maxBytes),
        rule_(" (" + std::string(kind) + " is a file of at most " + std::to_string(maxBytes) + " bytes)") {}

  std::size_t MaxBytes() const { return maxBytes_; }
  std::string NotAFile() const { return "not a regular file" + rule_; }
  std::string TooLarge(std::uintmax_t size) const { return std::to_string(size) + " bytes is too large" + rule_; }
  std::string Grew() const { return "it grew beyond " + std::to_string(maxBytes_) + " bytes while it was read"; }

 private:
  const std::size_t maxBytes_;
  const std::string rule_;
};

#if defined(_WIN32)

std::optional<std::string> ReadFile(const std::string& path, const Limits& limits, std::string& text) {
  // Checked before reading: a device or a huge file would never end or take
  // all memory.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) return error.message();
  if (std::filesystem::is_directory(status)) return "it is a directory";
  if (!std::filesystem::is_regular_file(status)) return limits.NotAFile();
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return error.message();
  if (size > limits.MaxBytes()) return limits.TooLarge(size);
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::string(std::strerror(errno));
  // At most one byte more than allowed, should the file have grown since.
  text.assign(limits.MaxBytes() + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return std::string(std::strerror(errno));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > limits.MaxBytes()) return limits.Grew();
  return std::nullopt;
}

#else

// The kernel's own filesystems, whose files are interfaces: a file's size is
// not its content, a read may wait for an event (/proc/kmsg, trace_pipe) or
// take what it reads from everyone else (/proc/kmsg).
struct KernelFilesystem {
  unsigned long magic;
  const char* name;
};

constexpr KernelFilesystem kKernelFilesystems[] = {
    {PROC_SUPER_MAGIC, "proc"},     {SYSFS_MAGIC, "sysfs"},         {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},     {SECURITYFS_MAGIC, "securityfs"}, {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"}, {BPF_FS_MAGIC, "bpf"},
};

// Why a file of this kind is not to be read; nothing for a regular file.
std::optional<std::string> KindProblem(const struct stat& file, const Limits& limits) {
  if (S_ISDIR(file.st_mode)) return "it is a directory";
  if (!S_ISREG(file.st_mode)) return limits.NotAFile();
  if (static_cast<std::uintmax_t>(file.st_size) > limits.MaxBytes()) {
    return limits.TooLarge(static_cast<std::uintmax_t>(file.st_size));
  }
  return std::nullopt;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What is read is decided by the open descriptor, never by the name: a FIFO
// or a device put at the name after a look at it would otherwise be read (a
// FIFO blocks, a device never ends). Opened without blocking (a FIFO without
// a writer, a line waiting for its carrier) and without becoming the
// program's terminal. A look before the open spares the devices an open at
// all (a tape rewinds when closed, a watchdog starts); it decides nothing.
std::optional<std::string> ReadFile(const std::string& path, const Limits& limits, std::string& text) {
  struct stat before {};
  if (stat(path.c_str(), &before) == 0) {
    if (std::optional<std::string> problem = KindProblem(before, limits)) return problem;
  }
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::string(std::strerror(errno));
  struct stat opened {};
  if (fstat(file.get(), &opened) != 0) return std::string(std::strerror(errno));
  if (std::optional<std::string> problem = KindProblem(opened, limits)) return problem;
  struct statfs filesystem {};
  if (fstatfs(file.get(), &filesystem) != 0) return std::string(std::strerror(errno));
  for (const KernelFilesystem& kernel : kKernelFilesystems) {
    if (static_cast<unsigned long>(filesystem.f_type) == kernel.magic) {
      return std::string("a file of the kernel's ") + kernel.name + " filesystem, " + limits.NotAFile();
    }
  }
  // At most one byte more than allowed, should the file have grown since.
  text.assign(limits.MaxBytes() + 1, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t n = read(file.get(), text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string(std::strerror(errno));
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  text.resize(length);
  if (length > limits.MaxBytes()) return limits.Grew();
  return std::nullopt;
}

#endif

}  // namespace

std::optional<std::string> ReadBoundedFile(const std::string& path, std::size_t maxBytes, std::string_view kind,
                                           std::string& text) {
  return ReadFile(path, Limits(maxBytes, kind), text);
}

}  // namespace quelvar::sim
