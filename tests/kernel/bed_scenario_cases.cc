// quelvar-bed-scenario-cases SOURCE DIR: writes the kernel test bed's cases
// for the scenarios both faces run (bed_scenarios.h): each scenario file
// copied into DIR as CASE.json, and one case line a scenario on standard
// output (cases.txt's format, guest-init.sh), the file named as the guest sees
// it (/cases/../scenarios/CASE.json) and the gadget asked for every device.
// Exit status 1 when a file cannot be read or copied.
#include <filesystem>
#include <iostream>
#include <string>
#include <variant>

#include "build_settings.h"
#include "sim/scenario.h"
#include "tests/kernel/bed_scenarios.h"

int main(int argc, char** argv) {
  using namespace quelvar;
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::cerr << "usage: quelvar-bed-scenario-cases SOURCE DIR\n";
    return 2;
  }
  const fs::path dir = argv[2];
  fs::create_directories(dir);
  for (const test::BedScenario& scenario : test::BedScenarios(argv[1])) {
    const sim::ScenarioResult loaded = sim::LoadScenarioFile(scenario.file.string(), build::kVendorId,
                                                             build::kBootloaderGuard);
    if (const auto* bad = std::get_if<sim::ScenarioError>(&loaded)) {
      std::cerr << "quelvar-bed-scenario-cases: " << bad->message << "\n";
      return 1;
    }
    std::error_code ec;
    fs::copy_file(scenario.file, dir / (scenario.caseName + ".json"), fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::cerr << "quelvar-bed-scenario-cases: cannot copy " << scenario.file << ": " << ec.message() << "\n";
      return 1;
    }
    std::cout << scenario.caseName << " ../scenarios/" << scenario.caseName << ".json "
              << test::BedProgram(std::get<sim::Scenario>(loaded)) << " --every-device\n";
  }
  return 0;
}
