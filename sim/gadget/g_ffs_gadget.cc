/*
 * Puts a device on the bus through the g_ffs module. Bind loads the module, mounts one functionfs
 * per function, starts an ep0 loop on each, and then looks in sysfs for the controller g_ffs took.
 * loaded_, mounted_ and endpoints_ record how far it got, so Unbind can take back a partial
 * binding as well as a complete one, newest step first. The destructor relies on the same path.
 */
#include "sim/gadget/g_ffs_gadget.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "sim/gadget/usb_descriptors.h"

namespace quelvar::gadget {
namespace {

namespace fs = std::filesystem;

// Used both to unload the module and to recognise it in a controller's sysfs "function" attribute,
// so it must match the kernel's name for it.
constexpr const char* kModuleName = "g_ffs";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A sysfs attribute's first line, or nothing.
std::string FirstLine(const fs::path& file) {
  // A missing or unreadable file leaves line empty, which matches no driver name.
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string GFfsParameters(const DeviceIds& ids, const std::vector<std::string>& functions,
                           const std::string& serial) {
  std::string names;
  // The names are joined with commas and no spaces: gffs_0 and gffs_1 become
  // functions=gffs_0,gffs_1. The serial number goes in unquoted, so it must not contain a space
  // either.
  for (const std::string& function : functions) names += (names.empty() ? "" : ",") + function;
  // The kernel splits parameters at spaces outside double quotes.
  return "functions=" + names + " idVendor=" + Hex16(ids.vendorId) + " idProduct=" + Hex16(ids.productId) +
         " bcdDevice=" + Hex16(ids.bcdDevice) + " iSerialNumber=" + serial +
         " iManufacturer=Orvalen iProduct=\"Quelvar (gadget)\"";
}

GFfsGadget::GFfsGadget(fs::path module, fs::path mounts, fs::path udcClass, std::string name, std::string serial,
                       std::string udc)
    : module_(std::move(module)),
      mounts_(std::move(mounts)),
      udcClass_(std::move(udcClass)),
      name_(std::move(name)),
      serial_(std::move(serial)),
      udc_(std::move(udc)) {}

GFfsGadget::~GFfsGadget() { Unbind(); }

std::string GFfsGadget::Load(const DeviceIds& ids, const std::vector<std::string>& functions) {
  if (ids.bcdDevice == 0) return "g_ffs takes bcdDevice 0 as the kernel's own version";
  const int fd = ::open(module_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("cannot open " + module_.string());
  const std::string parameters = GFfsParameters(ids, functions, serial_);
  const long loaded = ::syscall(SYS_finit_module, fd, parameters.c_str(), 0);
  // Saved because close may overwrite errno; it is put back below for Errno to read.
  const int error = errno;
  ::close(fd);
  if (loaded != 0) {
    errno = error;
    // loaded_ stays false here, so a later Unbind does not unload a module that this object did
    // not load.
    if (error == EEXIST) return "cannot load g_ffs: it is loaded already (another gadget has it)";
    return Errno("cannot load " + module_.string() + " " + parameters);
  }
  loaded_ = true;
  return {};
}

// Returns the name of the first controller whose driver is g_ffs, or an empty string if none is,
// or if the class directory cannot be opened.
std::string GFfsGadget::ControllerTaken() const {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(udcClass_, ec)) {
    if (FirstLine(entry.path() / "function") == kModuleName) return entry.path().filename().string();
  }
  return {};
}

std::string GFfsGadget::Bind(const DeviceIds& ids, const std::vector<GFfsFunction>& functions,
                             ControlRequests& handler, std::function<void()> leave,
                             std::function<void(const std::string&)> log) {
  if (loaded_) return "already bound";
  if (functions.empty()) return "g_ffs needs a function";
  std::vector<std::string> names;
  // The same name, such as gffs_0 for name_ "gffs", is given to the module and used as the mount
  // source below, which is how functionfs finds the instance. The module must therefore be loaded
  // before the mounts.
  for (std::size_t i = 0; i < functions.size(); ++i) names.push_back(name_ + "_" + std::to_string(i));
  if (std::string error = Load(ids, names); !error.empty()) return error;
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const fs::path dir = mounts_ / names[i];
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (::mount(names[i].c_str(), dir.c_str(), "functionfs", 0, nullptr) != 0) {
      // The text is built before Unbind, whose own system calls may change errno.
      const std::string error = Errno("cannot mount g_ffs's functionfs " + names[i] + " on " + dir.string());
      Unbind();
      return error;
    }
    mounted_.push_back(dir);
  }
  // g_ffs binds as the last function's descriptors and strings are written.
  for (std::size_t i = 0; i < functions.size(); ++i) {
    // The endpoint is stored before Start, so that Unbind also closes the ep0 of one that failed
    // halfway.
    endpoints_.push_back(std::make_unique<FunctionFsEndpoint0>(mounted_[i].string(), functions[i].descriptors, handler,
                                                               leave, log, functions[i].interfaceBase));
    if (std::string error = endpoints_.back()->Start(); !error.empty()) {
      Unbind();
      return error;
    }
  }
  // This also catches g_ffs having found no free controller: the empty name differs from udc_.
  if (const std::string taken = ControllerTaken(); taken != udc_) {
    Unbind();
    return "g_ffs binds to the first free controller, and took " + (taken.empty() ? "none" : taken) + ", not " +
           udc_;
  }
  return {};
}

// Carries on after a failure and returns the first error; with nothing bound it does nothing and
// returns an empty string. Clearing endpoints_ joins their threads, so this must not be called
// from leave, which runs on one of them.
std::string GFfsGadget::Unbind() {
  std::string error;
  // Closing ep0 takes g_ffs off the bus; unmounted, the module is free to go.
  endpoints_.clear();
  for (const fs::path& dir : mounted_) {
    if (::umount2(dir.c_str(), 0) != 0 && error.empty()) error = Errno("cannot unmount " + dir.string());
  }
  mounted_.clear();
  if (loaded_) {
    // With O_NONBLOCK a module still in use makes the call fail at once instead of waiting.
    if (::syscall(SYS_delete_module, kModuleName, O_NONBLOCK) != 0 && error.empty()) {
      error = Errno("cannot unload g_ffs");
    }
    loaded_ = false;
  }
  return error;
}

}  // namespace quelvar::gadget
