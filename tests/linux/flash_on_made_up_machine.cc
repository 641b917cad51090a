// quelvar-flash over a made-up machine, for the hidraw tests: the first two
// arguments are the sysfs and /dev roots to use instead of the machine's own,
// the rest are quelvar-flash's own. A test program, never installed; the
// shipped quelvar-flash has no way to point it elsewhere.
#include <unistd.h>

#include <iostream>
#include <vector>

#include "app/cli/flash_command.h"
#include "build_settings.h"
#include "device/linux/machine_platform.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "flash_on_made_up_machine")
              << " SYSFS_ROOT DEV_ROOT [quelvar-flash options]\n";
    return quelvar::cli::kExitUsage;
  }
  const quelvar::hidraw::HidrawRoots roots{argv[1], argv[2]};
  std::vector<const char*> args{"quelvar-flash"};
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  auto openMachine = [&roots] { return quelvar::hidraw::OpenHidrawMachine(roots, quelvar::build::kVendorId); };
  return quelvar::cli::RunFlashCommand(static_cast<int>(args.size()), args.data(),
                                       {std::cout, std::cerr, isatty(STDOUT_FILENO) == 1, 80, {}}, openMachine);
}
