// g_ffs, the kernel's legacy FunctionFS gadget module, as one binding of a
// mouse: the way to show a device descriptor whose bcdDevice is not
// binary-coded decimal, which configfs refuses (presentation.h). g_ffs takes
// the descriptor's IDs as module parameters (idVendor, idProduct, bcdDevice:
// any 16-bit value; bcdDevice 0 would mean "the kernel's own", and is binary-
// coded decimal anyway) and names its FunctionFS instances with functions=.
//
// g_ffs with one function wants it to be the machine's only FunctionFS
// instance (its "single" mode refuses to load beside configfs's, EBUSY), so
// the mouse's interfaces are functions of their own, one each, in order
// ("gffs_0" the pointer, "gffs_1" the update interface); each ep0 loop adds
// its function's first interface number to a request's.
//
// Bind loads the module with the IDs, mounts its functions and writes each
// one's descriptors to its ep0: once all have descriptors g_ffs
// binds to the first free controller (it has no way to be told which), and
// Bind makes sure that is the controller the plan gave the mouse; where it is
// not, Bind takes it all back and says where it went. Unbind closes ep0 (g_ffs
// leaves the bus), unmounts and unloads the module, so the next binding may
// carry other IDs and the controller is free for configfs again.
//
// g_ffs adds its own configurations beside the function's (RNDIS and ECM with
// the function, then the function alone, as Debian builds it); the host takes
// the ECM one, where the function's interfaces follow the two of ECM.
// FunctionFS numbers a request's interface as the function's own, so the
// ep0 loop sees the same requests as on configfs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/gadget/configfs_gadget.h"
#include "sim/gadget/function_fs.h"
#include "sim/gadget/request_handler.h"

namespace quelvar::gadget {

// The module parameters g_ffs is loaded with for ids, with its functions and
// the device's serial number; the strings as configfs shows them.
std::string GFfsParameters(const DeviceIds& ids, const std::vector<std::string>& functions,
                           const std::string& serial);

// One function of a g_ffs device: its descriptors, and the device's number
// of its first interface.
struct GFfsFunction {
  std::vector<std::uint8_t> descriptors;
  std::uint16_t interfaceBase = 0;
};

class GFfsGadget {
 public:
  // module: the g_ffs.ko file; function n is named "<name>_<n>" and mounted
  // at mounts/<that name>; udcClass: the controllers' sysfs class
  // (/sys/class/udc), where Bind looks which controller g_ffs took.
  GFfsGadget(std::filesystem::path module, std::filesystem::path mounts, std::filesystem::path udcClass,
             std::string name, std::string serial, std::string udc);
  ~GFfsGadget();
  GFfsGadget(const GFfsGadget&) = delete;
  GFfsGadget& operator=(const GFfsGadget&) = delete;

  // Shows the device on the bus with ids and functions, answered by handler
  // (leave and log: FunctionFsEndpoint0's). Error text, empty on success; on
  // an error nothing is left loaded or mounted.
  std::string Bind(const DeviceIds& ids, const std::vector<GFfsFunction>& functions, ControlRequests& handler,
                   std::function<void()> leave, std::function<void(const std::string&)> log);
  // Leaves the bus and unloads the module. Error text, empty on success.
  std::string Unbind();
  bool Bound() const { return loaded_; }

 private:
  std::string Load(const DeviceIds& ids, const std::vector<std::string>& functions);
  std::string ControllerTaken() const;

  const std::filesystem::path module_;
  const std::filesystem::path mounts_;
  const std::filesystem::path udcClass_;
  const std::string name_;
  const std::string serial_;
  const std::string udc_;
  bool loaded_ = false;
  std::vector<std::filesystem::path> mounted_;
  std::vector<std::unique_ptr<FunctionFsEndpoint0>> endpoints_;
};

}  // namespace quelvar::gadget
