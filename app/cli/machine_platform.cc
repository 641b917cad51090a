#include "app/cli/machine_platform.h"

namespace quelvar::cli {

MachinePlatform OpenMachinePlatform() {
  return {nullptr,
          "this build of quelvar-flash has no HID backend for this operating system yet, so it cannot reach a real "
          "mouse; use --simulate to run the update against the simulated mouse"};
}

}  // namespace quelvar::cli
