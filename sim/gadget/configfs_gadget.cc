#include "sim/gadget/configfs_gadget.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

namespace quelvar::gadget {
namespace {

namespace fs = std::filesystem;

const char* FunctionName(Face face) { return face == Face::kApplication ? "app" : "boot"; }

std::string Hex16(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

// The first UDC of the machine (dummy_hcd's "dummy_udc.0" in the test guest).
std::string FirstUdc() {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/sys/class/udc", ec)) {
    return entry.path().filename().string();
  }
  return {};
}

}  // namespace

ConfigfsGadget::ConfigfsGadget(fs::path configfs, fs::path mounts)
    : gadget_(std::move(configfs) / "usb_gadget" / "quelvar"), mounts_(std::move(mounts)) {}

ConfigfsGadget::~ConfigfsGadget() {
  if (!created_) return;
  Unbind();
  std::error_code ec;
  for (Face face : {Face::kApplication, Face::kBootloader}) {
    fs::remove(gadget_ / "configs/c.1" / (std::string("ffs.") + FunctionName(face)), ec);
  }
}

std::string ConfigfsGadget::Write(const fs::path& file, const std::string& value) {
  std::ofstream out(file);
  out << value;
  out.flush();
  if (!out) return "cannot write " + value + " to " + file.string() + ": " + std::strerror(errno);
  return {};
}

fs::path ConfigfsGadget::MountOf(Face face) const { return mounts_ / FunctionName(face); }

std::string ConfigfsGadget::Create() {
  std::error_code ec;
  for (const fs::path& dir : {gadget_ / "strings/0x409", gadget_ / "configs/c.1/strings/0x409",
                              gadget_ / "functions/ffs.app", gadget_ / "functions/ffs.boot"}) {
    fs::create_directories(dir, ec);
    if (ec) return "cannot create " + dir.string() + ": " + ec.message();
  }
  created_ = true;
  for (const auto& [file, value] :
       {std::pair<const char*, const char*>{"bcdUSB", "0x0200"}, {"strings/0x409/manufacturer", "Orvalen"},
        {"strings/0x409/product", "Quelvar (gadget)"}, {"strings/0x409/serialnumber", "0001"},
        {"configs/c.1/strings/0x409/configuration", "mouse"}, {"configs/c.1/MaxPower", "100"}}) {
    if (std::string error = Write(gadget_ / file, value); !error.empty()) return error;
  }
  // A functionfs instance is mounted after its function exists in configfs.
  for (Face face : {Face::kApplication, Face::kBootloader}) {
    const fs::path dir = MountOf(face);
    fs::create_directories(dir, ec);
    if (::mount(FunctionName(face), dir.c_str(), "functionfs", 0, nullptr) != 0 && errno != EBUSY) {
      return "cannot mount functionfs " + std::string(FunctionName(face)) + " on " + dir.string() + ": " +
             std::strerror(errno);
    }
  }
  return {};
}

std::string ConfigfsGadget::Bind(const BusState& state) {
  if (bound_) return "already bound";
  for (const auto& [file, value] : {std::pair<const char*, std::uint16_t>{"idVendor", state.vendorId},
                                    {"idProduct", state.productId}, {"bcdDevice", state.bcdDevice}}) {
    if (std::string error = Write(gadget_ / file, Hex16(value)); !error.empty()) return error;
  }
  for (Face face : {Face::kApplication, Face::kBootloader}) {
    const fs::path link = gadget_ / "configs/c.1" / (std::string("ffs.") + FunctionName(face));
    const bool wanted = face == state.face;
    std::error_code ec;
    const bool linked = fs::is_symlink(fs::symlink_status(link, ec));
    ec.clear();
    if (linked && !wanted) fs::remove(link, ec);
    if (!linked && wanted) fs::create_directory_symlink(gadget_ / "functions" / link.filename(), link, ec);
    if (ec) return "cannot link " + link.string() + ": " + ec.message();
  }
  const std::string udc = FirstUdc();
  if (udc.empty()) return "no USB device controller in /sys/class/udc (is dummy_hcd loaded?)";
  if (std::string error = Write(gadget_ / "UDC", udc); !error.empty()) return error;
  bound_ = true;
  return {};
}

std::string ConfigfsGadget::Unbind() {
  if (!bound_) return {};
  bound_ = false;
  return Write(gadget_ / "UDC", "\n");
}

}  // namespace quelvar::gadget
