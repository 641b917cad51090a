/*
 * Drives the kernel's USB gadget support through files: directories, links and small writes under
 * configfs, plus one functionfs mount per function. Create comes first; the caller then starts
 * what serves each mount, and after that Bind and Unbind may alternate. bound_ and created_ record
 * how far this has got, so that Unbind and the destructor undo only what was done. Failures come
 * back as text naming the path concerned.
 */
#include "sim/gadget/configfs_gadget.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "sim/gadget/usb_descriptors.h"

namespace quelvar::gadget {

namespace fs = std::filesystem;

// A class directory that is missing or cannot be opened gives an empty list, not an error.
std::vector<std::string> UsbDeviceControllers(const fs::path& udcClass) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(udcClass, ec)) {
    names.push_back(entry.path().filename().string());
  }
  // "dummy_udc.10" after "dummy_udc.9": the shorter name of a kind first.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

// Only puts the paths together; nothing on the machine changes before Create.
ConfigfsGadget::ConfigfsGadget(fs::path configfs, fs::path mounts, std::string name,
                               std::vector<std::string> functions, std::string serial, std::string udc)
    : gadget_(std::move(configfs) / "usb_gadget" / name),
      mounts_(std::move(mounts)),
      functions_(std::move(functions)),
      serial_(std::move(serial)),
      udc_(std::move(udc)) {}

// Unbinds first, so that the links are taken from a gadget that is off the bus. Removing a link
// that is not there is no error.
ConfigfsGadget::~ConfigfsGadget() {
  if (!created_) return;
  Unbind();
  std::error_code ec;
  for (const std::string& function : functions_) fs::remove(gadget_ / "configs/c.1" / ("ffs." + function), ec);
}

std::string ConfigfsGadget::Write(const fs::path& file, const std::string& value) {
  std::ofstream out(file);
  out << value;
  // Flushed so that the kernel's refusal of a value shows in the check below; left to the stream's
  // destructor, it would be lost.
  out.flush();
  if (!out) return "cannot write " + value + " to " + file.string() + ": " + std::strerror(errno);
  return {};
}

fs::path ConfigfsGadget::MountOf(const std::string& function) const { return mounts_ / function; }

// Directories or mounts that already exist are accepted, so a gadget of the same name left on the
// machine is taken over.
std::string ConfigfsGadget::Create() {
  std::error_code ec;
  std::vector<fs::path> dirs = {gadget_ / "strings/0x409", gadget_ / "configs/c.1/strings/0x409"};
  for (const std::string& function : functions_) dirs.push_back(gadget_ / "functions" / ("ffs." + function));
  // In configfs, making a directory makes the kernel's object and its attribute files, so this
  // precedes the writes.
  for (const fs::path& dir : dirs) {
    fs::create_directories(dir, ec);
    if (ec) return "cannot create " + dir.string() + ": " + ec.message();
  }
  // Set before the steps that may still fail, so the destructor cleans up after those too.
  created_ = true;
  for (const auto& [file, value] :
       {std::pair<const char*, std::string>{"bcdUSB", "0x0200"}, {"strings/0x409/manufacturer", "Orvalen"},
        {"strings/0x409/product", "Quelvar (gadget)"}, {"strings/0x409/serialnumber", serial_},
        {"configs/c.1/strings/0x409/configuration", "mouse"}, {"configs/c.1/MaxPower", "100"}}) {
    if (std::string error = Write(gadget_ / file, value); !error.empty()) return error;
  }
  // A functionfs instance is mounted after its function exists in configfs.
  for (const std::string& function : functions_) {
    const fs::path dir = MountOf(function);
    fs::create_directories(dir, ec);
    // EBUSY counts as already mounted. A folder that could not be made shows up as the mount's
    // error.
    if (::mount(function.c_str(), dir.c_str(), "functionfs", 0, nullptr) != 0 && errno != EBUSY) {
      return "cannot mount functionfs " + function + " on " + dir.string() + ": " + std::strerror(errno);
    }
  }
  return {};
}

std::string ConfigfsGadget::Bind(const DeviceIds& ids, const std::string& function) {
  if (bound_) return "already bound";
  for (const auto& [file, value] : {std::pair<const char*, std::uint16_t>{"idVendor", ids.vendorId},
                                    {"idProduct", ids.productId}, {"bcdDevice", ids.bcdDevice}}) {
    if (std::string error = Write(gadget_ / file, Hex16(value)); !error.empty()) return error;
  }
  // Leaves exactly the wanted function linked: binding "boot" after "app" removes ffs.app and adds
  // ffs.boot, while a link that is already right stays.
  for (const std::string& each : functions_) {
    const fs::path link = gadget_ / "configs/c.1" / ("ffs." + each);
    const bool wanted = each == function;
    std::error_code ec;
    const bool linked = fs::is_symlink(fs::symlink_status(link, ec));
    // Looking for a link that does not exist may set ec, which must not pass for a failure to
    // link.
    ec.clear();
    if (linked && !wanted) fs::remove(link, ec);
    if (!linked && wanted) fs::create_directory_symlink(gadget_ / "functions" / link.filename(), link, ec);
    if (ec) return "cannot link " + link.string() + ": " + ec.message();
  }
  // Written last, because naming the controller is what puts the device on the bus with the IDs
  // and links set above.
  if (std::string error = Write(gadget_ / "UDC", udc_); !error.empty()) return error;
  bound_ = true;
  return {};
}

std::string ConfigfsGadget::Unbind() {
  if (!bound_) return {};
  // Cleared even if the write fails, so that a later Bind is not refused as already bound.
  bound_ = false;
  // A newline rather than an empty string, which would cause no write at all and leave the gadget
  // bound.
  return Write(gadget_ / "UDC", "\n");
}

}  // namespace quelvar::gadget
