// One USB device of the gadget in configfs: a gadget with one configuration
// and its FunctionFS functions, bound to one USB device controller (UDC). The
// mouse has two functions, one per mode ("app": pointer + update interface,
// "boot": update interface only); a decoy has one. Binding links the function
// of the mode the bus shows, writes the device descriptor's IDs and names the
// UDC; unbinding empties the UDC. Every function is created, and its
// functionfs mounted, before anything binds.
//
// Several devices may be on the machine at once, each a gadget of its own on
// a controller of its own (dummy_hcd loaded with num=N has N). A FunctionFS
// instance's name is the machine's, not the gadget's: each device's functions
// need names no other device uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quelvar::gadget {

// The machine's USB device controllers, in name order ("dummy_udc.0",
// "dummy_udc.1", ... in the kernel test bed's guest).
std::vector<std::string> UsbDeviceControllers(const std::filesystem::path& udcClass = "/sys/class/udc");

// The device descriptor's IDs.
struct DeviceIds {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t bcdDevice = 0;
};

class ConfigfsGadget {
 public:
  // configfs: where configfs is mounted; name: the gadget's folder in it;
  // functions: its FunctionFS instances, each mounted at mounts/<function>;
  // serial: the device's serial number string; udc: the controller it binds to.
  ConfigfsGadget(std::filesystem::path configfs, std::filesystem::path mounts, std::string name,
                 std::vector<std::string> functions, std::string serial, std::string udc);
  ~ConfigfsGadget();
  ConfigfsGadget(const ConfigfsGadget&) = delete;
  ConfigfsGadget& operator=(const ConfigfsGadget&) = delete;

  // Creates the gadget and mounts its functions. Error text, empty on success.
  std::string Create();
  std::filesystem::path MountOf(const std::string& function) const;
  const std::string& Udc() const { return udc_; }

  // Shows the device on the bus with ids and function (one of the functions)
  // as its interfaces. Error text, empty on success.
  std::string Bind(const DeviceIds& ids, const std::string& function);
  // Leaves the bus.
  std::string Unbind();

 private:
  std::string Write(const std::filesystem::path& file, const std::string& value);

  const std::filesystem::path gadget_;
  const std::filesystem::path mounts_;
  const std::vector<std::string> functions_;
  const std::string serial_;
  const std::string udc_;
  bool bound_ = false;
  bool created_ = false;
};

}  // namespace quelvar::gadget
