// g_ffs, the kernel's legacy FunctionFS gadget module, as one binding of a
// mouse: the way to show a device descriptor whose bcdDevice is not
// binary-coded decimal, which configfs refuses (presentation.h). g_ffs takes
// the descriptor's IDs as module parameters (idVendor, idProduct, bcdDevice:
// any 16-bit value; bcdDevice 0 would mean "the kernel's own", and is binary-
// coded decimal anyway) and names its FunctionFS instances with functions=.
//
// Bind loads the module with the IDs, mounts its one function and writes the
// function's descriptors to ep0: once its functions have descriptors g_ffs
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

// The module parameters g_ffs is loaded with for ids, with its one function
// and the device's serial number; the strings as configfs shows them.
std::string GFfsParameters(const DeviceIds& ids, const std::string& function, const std::string& serial);

class GFfsGadget {
 public:
  // module: the g_ffs.ko file; the function is mounted at mounts/<function>;
  // udcClass: the controllers' sysfs class (/sys/class/udc), where Bind looks
  // which controller g_ffs took.
  GFfsGadget(std::filesystem::path module, std::filesystem::path mounts, std::filesystem::path udcClass,
             std::string function, std::string serial, std::string udc);
  ~GFfsGadget();
  GFfsGadget(const GFfsGadget&) = delete;
  GFfsGadget& operator=(const GFfsGadget&) = delete;

  // Shows the device on the bus with ids and the function's descriptors,
  // answered by handler (leave and log: FunctionFsEndpoint0's). Error text,
  // empty on success; on an error nothing is left loaded or mounted.
  std::string Bind(const DeviceIds& ids, const std::vector<std::uint8_t>& descriptors, ControlRequests& handler,
                   std::function<void()> leave, std::function<void(const std::string&)> log);
  // Leaves the bus and unloads the module. Error text, empty on success.
  std::string Unbind();
  bool Bound() const { return loaded_; }

 private:
  std::string Load(const DeviceIds& ids);
  std::string ControllerTaken() const;

  const std::filesystem::path module_;
  const std::filesystem::path mount_;
  const std::filesystem::path udcClass_;
  const std::string function_;
  const std::string serial_;
  const std::string udc_;
  bool loaded_ = false;
  bool mounted_ = false;
  std::unique_ptr<FunctionFsEndpoint0> endpoint_;
};

}  // namespace quelvar::gadget
