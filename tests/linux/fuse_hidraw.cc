// Serves a folder of made-up hidraw nodes through libfuse, so that a program can open them and
// send real ioctls to them. Mount starts a session whose loop runs on a thread of its own and
// calls the static handlers of Impl. Open turns a node's setup into a HidInterface, and feature
// ioctls are passed to that interface unless the injector answers first. Handlers record what they
// see under one mutex, and the public methods hand out copies of those records while the loop goes
// on. The destructor must end the loop before the session can be freed.
#define FUSE_USE_VERSION 35
#include "tests/linux/fuse_hidraw.h"

#include <fuse.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace quelvar::test {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kHidrawType = 'H';
constexpr unsigned kSetFeatureNumber = 0x06;
constexpr unsigned kGetFeatureNumber = 0x07;

// The buffer length is part of a feature command's number, so the command cannot be compared
// whole. Type, number and direction are matched, and the size is left for Feature to read.
bool IsFeatureIoctl(unsigned cmd, unsigned number) {
  return _IOC_TYPE(cmd) == kHidrawType && _IOC_NR(cmd) == number && _IOC_DIR(cmd) == (_IOC_READ | _IOC_WRITE);
}

}  // namespace

// Several codes share EIO, including those not listed here, so a caller cannot tell them apart by
// errno alone.
int ErrnoForErrorCode(ErrorCode code) {
  switch (code) {
    case error::kNotReady: return ETIMEDOUT;
    case error::kCrc: return EPROTO;
    case error::kWriteFault:
    case error::kFunctionFailed: return EIO;
    case error::kInvalidParameter: return EINVAL;
    case error::kAccessDenied: return EACCES;
    case error::kDeviceNotConnected: return ENODEV;
    case error::kGenFailure: return EPIPE;  // a report the device does not have: it stalls
    default: return EIO;
  }
}

// Holds the session and all state shared between the loop thread and the test's threads. Its
// address is given to libfuse and to the loop, so it must stay where it is until the loop has been
// joined.
class FuseHidrawDevices::Impl {
 public:
  struct OpenFile {
    std::string node;
    // A copy, so that changing or removing the node later leaves files already open as they were.
    NodeSetup setup;  // as it was when the file was opened
    std::unique_ptr<HidInterface> device;
  };

  fs::path mountPoint;
  // Owned here: freed by Mount when mounting fails, otherwise by the destructor after the loop has
  // ended.
  fuse* session = nullptr;
  std::thread loop;
  std::promise<void> loopEnded;
  // The name of the connection under /sys/fs/fuse/connections.
  std::optional<unsigned long> connection;

  // Guards the fields below. It is not held while an opener, an interface or an injector runs,
  // because these may take locks of their own or call back into the public methods.
  std::mutex mutex;
  std::map<std::string, NodeSetup> nodes;
  // Shared ownership keeps a file alive for a handler that has let go of the mutex.
  std::map<std::uint64_t, std::shared_ptr<OpenFile>> files;
  std::uint64_t nextHandle = 1;
  Injector injector;
  std::vector<unsigned> ioctls;
  std::vector<Transfer> transfers;
  std::vector<int> openFlags;
  std::vector<std::string> fileEvents;
  // Counted over all nodes together, and apart from gets, so an injector can pick out, say, the
  // third set.
  int sets = 0;
  int gets = 0;

  static Impl& Self() { return *static_cast<Impl*>(fuse_get_context()->private_data); }

  static void* Init(fuse_conn_info*, fuse_config* config) {
    // Nodes come and go as the mouse re-enumerates: nothing may be cached.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    // libfuse makes this return value the new private_data, so it has to be the same pointer again
    // or Self would break.
    return fuse_get_context()->private_data;
  }

  static int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    }
    Impl& self = Self();
    std::lock_guard lock(self.mutex);
    if (!self.nodes.count(path + 1)) return -ENOENT;
    // Nodes are shown as regular files because the kernel would send the open of a character
    // device to that device's driver instead of here. The mode lets everyone in; a refusal comes
    // from openError in Open.
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    return 0;
  }

  static int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                     fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOTDIR;
    Impl& self = Self();
    std::lock_guard lock(self.mutex);
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    // Nodes that refuse to open are listed too. Offset 0 tells libfuse that the whole listing
    // comes in one call.
    for (const auto& [name, setup] : self.nodes) fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
  }

  // The setup is copied under the lock, the interface is opened without it, and the file is then
  // registered under it again. An open that fails leaves no handle, flags or event behind.
  static int Open(const char* path, fuse_file_info* info) {
    Impl& self = Self();
    auto file = std::make_shared<OpenFile>();
    file->node = path + 1;
    {
      std::lock_guard lock(self.mutex);
      auto found = self.nodes.find(file->node);
      if (found == self.nodes.end()) return -ENOENT;
      file->setup = found->second;
    }
    if (file->setup.openError != 0) return -file->setup.openError;
    // The interface is opened unlocked: it may take the simulated mouse's lock.
    file->device = file->setup.open ? file->setup.open() : nullptr;
    if (!file->device) return -ENODEV;
    std::lock_guard lock(self.mutex);
    info->fh = self.nextHandle++;
    // Makes reads and writes bypass the page cache, so that each reaches the handlers and is
    // recorded, even though the file's size is given as 0.
    info->direct_io = 1;
    info->nonseekable = 1;
    self.files[info->fh] = file;
    self.openFlags.push_back(info->flags);
    self.fileEvents.push_back("open " + file->node);
    return 0;
  }

  // The kernel sends a flush on close() and waits for the answer, whereas Release may come after
  // close() has returned. Recording here means the event is there once the caller's close() is
  // done. A duplicated descriptor gives one event for each close.
  static int Flush(const char*, fuse_file_info* info) {
    Impl& self = Self();
    std::lock_guard lock(self.mutex);
    auto found = self.files.find(info->fh);
    if (found != self.files.end()) self.fileEvents.push_back("close " + found->second->node);
    return 0;
  }

  static int Release(const char*, fuse_file_info* info) {
    Impl& self = Self();
    std::shared_ptr<OpenFile> file;
    {
      std::lock_guard lock(self.mutex);
      auto found = self.files.find(info->fh);
      if (found == self.files.end()) return 0;
      // Moved out of the map so that the last reference goes when the function returns, after the
      // lock is released.
      file = std::move(found->second);
      self.files.erase(found);
    }
    return 0;  // the interface closes here, unlocked
  }

  // A hidraw node takes write() as an output report and read() as the next
  // input report; the mouse's update needs neither, so each is recorded.
  static int Write(const char*, const char*, std::size_t size, off_t, fuse_file_info* info) {
    Impl& self = Self();
    std::lock_guard lock(self.mutex);
    auto found = self.files.find(info->fh);
    if (found == self.files.end()) return -EBADF;
    self.fileEvents.push_back("write " + found->second->node + " " + std::to_string(size) + " bytes");
    // Claims that all bytes were taken, though they go nowhere; only the event shows that a write
    // happened.
    return static_cast<int>(size);
  }

  static int Read(const char*, char*, std::size_t, off_t, fuse_file_info* info) {
    Impl& self = Self();
    std::lock_guard lock(self.mutex);
    auto found = self.files.find(info->fh);
    if (found == self.files.end()) return -EBADF;
    self.fileEvents.push_back("read " + found->second->node);
    return -EIO;
  }

  // Commands are recorded before anything is checked, so unknown ones show up as well. The shared
  // pointer keeps the file usable while the command runs unlocked.
  static int Ioctl(const char*, unsigned int cmd, void*, fuse_file_info* info, unsigned int, void* data) {
    Impl& self = Self();
    std::shared_ptr<OpenFile> file;
    {
      std::lock_guard lock(self.mutex);
      self.ioctls.push_back(cmd);
      auto found = self.files.find(info->fh);
      if (found == self.files.end()) return -EBADF;
      file = found->second;
    }
    if (cmd == HIDIOCGRAWINFO) return RawInfo(*file, static_cast<hidraw_devinfo*>(data));
    if (cmd == HIDIOCGRDESCSIZE) {
      *static_cast<int*>(data) = static_cast<int>(file->setup.reportDescriptor.size());
      return 0;
    }
    if (cmd == HIDIOCGRDESC) {
      auto* descriptor = static_cast<hidraw_report_descriptor*>(data);
      const std::size_t size = std::min<std::size_t>(file->setup.reportDescriptor.size(), HID_MAX_DESCRIPTOR_SIZE);
      descriptor->size = static_cast<std::uint32_t>(size);
      std::memcpy(descriptor->value, file->setup.reportDescriptor.data(), size);
      return 0;
    }
    if (IsFeatureIoctl(cmd, kSetFeatureNumber)) return self.Feature(*file, Direction::kSet, cmd, data);
    if (IsFeatureIoctl(cmd, kGetFeatureNumber)) return self.Feature(*file, Direction::kGet, cmd, data);
    return -ENOTTY;  // what hidraw answers a command it does not know
  }

  static int RawInfo(OpenFile& file, hidraw_devinfo* info) {
    // A rawInfo in the setup overrides what the interface says, which lets a node report other IDs
    // than its device has.
    const std::optional<HidAttributes> attributes = file.setup.rawInfo ? file.setup.rawInfo : file.device->Attributes();
    if (!attributes) return -ENODEV;
    info->bustype = file.setup.bus;
    // The kernel's struct holds signed 16-bit fields. The bits are kept, so 0xFFFE is stored as -2
    // and a cast back to unsigned restores it.
    info->vendor = static_cast<__s16>(attributes->vendorId);
    info->product = static_cast<__s16>(attributes->productId);
    return 0;
  }

  // Carries one feature report in either direction. The injector is asked first, and an error or
  // short length from it is the whole answer: the device never sees that report. Success returns
  // the full length, as hidraw does, and failure a negative errno. Each outcome is recorded before
  // the caller gets it.
  int Feature(OpenFile& file, Direction direction, unsigned cmd, void* data) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    Transfer transfer;
    transfer.node = file.node;
    transfer.direction = direction;
    transfer.length = _IOC_SIZE(cmd);
    transfer.reportId = transfer.length > 0 ? bytes[0] : 0;
    // The command is the byte after the report ID. A get has no command of its own, so it is
    // recorded as 0.
    transfer.command = direction == Direction::kSet && transfer.length > 1 ? bytes[1] : 0;
    Injector inject;
    {
      std::lock_guard lock(mutex);
      // Counted before the injector is asked, so injected failures use up an index too. The first
      // set has index 1.
      transfer.index = direction == Direction::kSet ? ++sets : ++gets;
      // A copy is called after unlocking, so an injector may read the records or replace itself.
      // Its own transfer is not among them yet.
      inject = injector;
    }
    const Injection injection = inject ? inject(transfer) : Injection::None();
    if (injection.error != 0) {
      transfer.result = -injection.error;
    } else if (injection.shortLength) {
      transfer.result = static_cast<int>(*injection.shortLength);
    } else if (direction == Direction::kSet) {
      const ErrorCode code = file.device->SetFeature({bytes, transfer.length});
      transfer.result = code == error::kSuccess ? static_cast<int>(transfer.length) : -ErrnoForErrorCode(code);
    } else {
      // hidraw passes on only the report ID; the rest of the buffer is the device's.
      std::vector<std::uint8_t> reply(transfer.length, 0);
      if (!reply.empty()) reply[0] = transfer.reportId;
      const ErrorCode code = file.device->GetFeature(reply);
      // On failure the caller's buffer is left as it was.
      if (code == error::kSuccess) std::memcpy(bytes, reply.data(), reply.size());
      transfer.result = code == error::kSuccess ? static_cast<int>(transfer.length) : -ErrnoForErrorCode(code);
    }
    std::lock_guard lock(mutex);
    transfers.push_back(transfer);
    return transfer.result;
  }
};

FuseHidrawDevices::FuseHidrawDevices(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Returns null with the reason in whyNot when there is no FUSE to use, so that a caller can tell
// this from a working mount. The mount point must be an existing folder.
std::unique_ptr<FuseHidrawDevices> FuseHidrawDevices::Mount(const fs::path& mountPoint, std::string& whyNot) {
  std::error_code ec;
  if (!fs::exists("/dev/fuse", ec)) {
    whyNot = "/dev/fuse does not exist (no FUSE in this kernel or container)";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->mountPoint = mountPoint;

  fuse_operations operations{};
  operations.init = &Impl::Init;
  operations.getattr = &Impl::GetAttr;
  operations.readdir = &Impl::ReadDir;
  operations.open = &Impl::Open;
  operations.flush = &Impl::Flush;
  operations.release = &Impl::Release;
  operations.ioctl = &Impl::Ioctl;
  operations.write = &Impl::Write;
  operations.read = &Impl::Read;

  char program[] = "quelvar-fake-hidraw";
  char* argv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  impl->session = fuse_new(&args, &operations, sizeof operations, impl.get());
  fuse_opt_free_args(&args);
  if (!impl->session) {
    whyNot = "fuse_new failed";
    return nullptr;
  }
  if (fuse_mount(impl->session, mountPoint.c_str()) != 0) {
    fuse_destroy(impl->session);
    whyNot = "FUSE cannot be mounted at " + mountPoint.string() + " (libfuse says why above)";
    return nullptr;
  }
  // The lambda refers to a member of Impl, which stays valid when the unique_ptr is moved below
  // because the object itself does not move.
  impl->loop = std::thread([session = impl->session, &ended = impl->loopEnded] {
    fuse_loop(session);
    ended.set_value();
  });
  // Asked once the loop serves the mount.
  struct stat st;
  // This stat is answered by GetAttr on the loop thread, so it returns only once the mount is
  // being served. If it fails, the connection stays unknown and the destructor cannot abort it.
  if (::stat(mountPoint.c_str(), &st) == 0) {
    // The kernel names a connection by its device number, with the minor in the low 20 bits:
    // device 0:57 is connection 57.
    impl->connection = (static_cast<unsigned long>(major(st.st_dev)) << 20) | minor(st.st_dev);
  }
  return std::unique_ptr<FuseHidrawDevices>(new FuseHidrawDevices(std::move(impl)));
}

FuseHidrawDevices::~FuseHidrawDevices() {
  // Detaching the mount ends the connection once no file is open on it, and
  // the loop ends when its read fails. The loop cannot be woken any other way
  // without a race: a request sent to wake it may arrive after it has ended.
  std::future<void> ended = impl_->loopEnded.get_future();
  // A lazy detach works even with files open, but it needs privileges; where it is refused,
  // libfuse does the unmounting.
  if (::umount2(impl_->mountPoint.c_str(), MNT_DETACH) != 0) fuse_unmount(impl_->session);
  if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready && impl_->connection) {
    // A file is still open (a test failed half-way): cut the connection.
    std::ofstream abort("/sys/fs/fuse/connections/" + std::to_string(*impl_->connection) + "/abort");
    // Aborting fails the requests still pending and the loop's next read, so the join below can
    // finish.
    abort << "1";
  }
  // The loop uses the session until it returns, so the session may be freed only after this.
  impl_->loop.join();
  // Closes the session's descriptor and frees what mounting kept; the
  // connection is over, so nothing is unmounted twice.
  fuse_unmount(impl_->session);
  fuse_destroy(impl_->session);
}

// Adds the node or replaces its setup. Only later opens see the change.
void FuseHidrawDevices::SetNode(const std::string& name, NodeSetup setup) {
  std::lock_guard lock(impl_->mutex);
  impl_->nodes[name] = std::move(setup);
}

// An unknown name is ignored. Files open on the node keep their interface and go on answering
// until they are closed.
void FuseHidrawDevices::RemoveNode(const std::string& name) {
  NodeSetup removed;  // destroyed unlocked: its opener may hold test state
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->nodes.find(name);
  if (found == impl_->nodes.end()) return;
  removed = std::move(found->second);
  impl_->nodes.erase(found);
}

// Applies from the next feature report on; one already being handled keeps the injector it copied.
// An empty injector turns injection off.
void FuseHidrawDevices::SetInjector(Injector injector) {
  std::lock_guard lock(impl_->mutex);
  impl_->injector = std::move(injector);
}

std::vector<unsigned> FuseHidrawDevices::IoctlCommands() {
  std::lock_guard lock(impl_->mutex);
  return impl_->ioctls;
}

std::vector<FuseHidrawDevices::Transfer> FuseHidrawDevices::Transfers() {
  std::lock_guard lock(impl_->mutex);
  return impl_->transfers;
}

std::vector<int> FuseHidrawDevices::OpenFlags() {
  std::lock_guard lock(impl_->mutex);
  return impl_->openFlags;
}

std::vector<std::string> FuseHidrawDevices::FileEvents() {
  std::lock_guard lock(impl_->mutex);
  return impl_->fileEvents;
}

// Needs no lock, as the path is set before the loop starts and does not change afterwards.
const fs::path& FuseHidrawDevices::MountPoint() const { return impl_->mountPoint; }

}  // namespace quelvar::test
