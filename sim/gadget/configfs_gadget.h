// The gadget mouse's device in configfs: one gadget with one configuration and
// two FunctionFS functions, "app" (pointer + update interface) and "boot"
// (update interface only). Binding links the function of the face the bus
// shows, writes the device descriptor's IDs and names the UDC; unbinding
// empties the UDC. Both functions are created, and their functionfs mounted,
// before anything binds.
#pragma once

#include <filesystem>
#include <string>

#include "sim/gadget/mouse_on_bus.h"

namespace quelvar::gadget {

class ConfigfsGadget {
 public:
  // configfs: where configfs is mounted; mounts: where the two functionfs
  // instances are mounted (mounts/app, mounts/boot).
  ConfigfsGadget(std::filesystem::path configfs, std::filesystem::path mounts);
  ~ConfigfsGadget();
  ConfigfsGadget(const ConfigfsGadget&) = delete;
  ConfigfsGadget& operator=(const ConfigfsGadget&) = delete;

  // Creates the gadget and mounts both functions. Error text, empty on success.
  std::string Create();
  std::filesystem::path MountOf(Face face) const;

  // Shows state on the bus (state.present). Error text, empty on success.
  std::string Bind(const BusState& state);
  // Leaves the bus.
  std::string Unbind();

 private:
  std::string Write(const std::filesystem::path& file, const std::string& value);

  const std::filesystem::path gadget_;
  const std::filesystem::path mounts_;
  bool bound_ = false;
  bool created_ = false;
};

}  // namespace quelvar::gadget
