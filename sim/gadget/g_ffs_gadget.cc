#include "sim/gadget/g_ffs_gadget.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

namespace quelvar::gadget {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModuleName = "g_ffs";

std::string Hex16(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A sysfs attribute's first line, or nothing.
std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string GFfsParameters(const DeviceIds& ids, const std::string& function, const std::string& serial) {
  // The kernel splits parameters at spaces outside double quotes.
  return "functions=" + function + " idVendor=" + Hex16(ids.vendorId) + " idProduct=" + Hex16(ids.productId) +
         " bcdDevice=" + Hex16(ids.bcdDevice) + " iSerialNumber=" + serial +
         " iManufacturer=Orvalen iProduct=\"Quelvar (gadget)\"";
}

GFfsGadget::GFfsGadget(fs::path module, fs::path mounts, fs::path udcClass, std::string function,
                       std::string serial, std::string udc)
    : module_(std::move(module)),
      mount_(std::move(mounts) / function),
      udcClass_(std::move(udcClass)),
      function_(std::move(function)),
      serial_(std::move(serial)),
      udc_(std::move(udc)) {}

GFfsGadget::~GFfsGadget() { Unbind(); }

std::string GFfsGadget::Load(const DeviceIds& ids) {
  if (ids.bcdDevice == 0) return "g_ffs takes bcdDevice 0 as the kernel's own version";
  const int fd = ::open(module_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("cannot open " + module_.string());
  const std::string parameters = GFfsParameters(ids, function_, serial_);
  const long loaded = ::syscall(SYS_finit_module, fd, parameters.c_str(), 0);
  const int error = errno;
  ::close(fd);
  if (loaded != 0) {
    errno = error;
    if (error == EEXIST) return "cannot load g_ffs: it is loaded already (another gadget has it)";
    return Errno("cannot load " + module_.string() + " " + parameters);
  }
  loaded_ = true;
  return {};
}

std::string GFfsGadget::ControllerTaken() const {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(udcClass_, ec)) {
    if (FirstLine(entry.path() / "function") == kModuleName) return entry.path().filename().string();
  }
  return {};
}

std::string GFfsGadget::Bind(const DeviceIds& ids, const std::vector<std::uint8_t>& descriptors,
                             ControlRequests& handler, std::function<void()> leave,
                             std::function<void(const std::string&)> log) {
  if (loaded_) return "already bound";
  if (std::string error = Load(ids); !error.empty()) return error;
  std::error_code ec;
  fs::create_directories(mount_, ec);
  if (::mount(function_.c_str(), mount_.c_str(), "functionfs", 0, nullptr) != 0) {
    const std::string error = Errno("cannot mount g_ffs's functionfs " + function_ + " on " + mount_.string());
    Unbind();
    return error;
  }
  mounted_ = true;
  // g_ffs binds as the descriptors and strings are written.
  endpoint_ = std::make_unique<FunctionFsEndpoint0>(mount_.string(), descriptors, handler, std::move(leave),
                                                    std::move(log));
  if (std::string error = endpoint_->Start(); !error.empty()) {
    Unbind();
    return error;
  }
  if (const std::string taken = ControllerTaken(); taken != udc_) {
    Unbind();
    return "g_ffs binds to the first free controller, and took " + (taken.empty() ? "none" : taken) + ", not " +
           udc_;
  }
  return {};
}

std::string GFfsGadget::Unbind() {
  std::string error;
  // Closing ep0 takes g_ffs off the bus; unmounted, the module is free to go.
  endpoint_.reset();
  if (mounted_) {
    if (::umount2(mount_.c_str(), 0) != 0) error = Errno("cannot unmount " + mount_.string());
    mounted_ = false;
  }
  if (loaded_) {
    if (::syscall(SYS_delete_module, kModuleName, O_NONBLOCK) != 0 && error.empty()) {
      error = Errno("cannot unload g_ffs");
    }
    loaded_ = false;
  }
  return error;
}

}  // namespace quelvar::gadget
