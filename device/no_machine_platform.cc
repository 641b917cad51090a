// A system this build has no HID backend for (device/machine_platform.h): only
// the command-line flasher is built there, and only its simulated mouse can be
// updated.
#include "device/machine_platform.h"

namespace quelvar {

MachinePlatform OpenMachinePlatform(std::uint16_t) {
  return {nullptr,
          "this build of quelvar-flash has no HID backend for this operating system yet, so it cannot reach a real "
          "mouse; use --simulate to run the update against the simulated mouse",
          {},
          {}};
}

}  // namespace quelvar
