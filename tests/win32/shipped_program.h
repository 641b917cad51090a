// What the tests of the shipped 32-bit Windows programs (the dialog and the
// console flasher) check of each alike, reading it as a file, and the command
// line they share:
//
//   <test program> <program.exe> <firmware image file> [gtest flags]
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/win32/pe_file.h"

namespace quelvar::pe {

// The program file and the firmware image file named on the command line.
const std::string& ProgramPath();
const std::string& ImagePath();

// The program file read and parsed; nothing when it is not a PE file.
std::optional<PeFile> LoadProgram();

// Windows subsystems.
inline constexpr std::uint16_t kGuiSubsystem = 2;
inline constexpr std::uint16_t kConsoleSubsystem = 3;

// The header says: i386, PE32, the given subsystem, and Windows XP (5.1) as
// the oldest system and subsystem version.
void ExpectA32BitProgramForWindowsXp(const Headers& headers, std::uint16_t subsystem);

// The program carries the firmware image file's bytes as resource FWFILE 137.
void ExpectFirmwareImageAsFwfile137(const PeFile& program);

// The main function of such a test program.
int RunShippedProgramTests(int argc, char** argv);

}  // namespace quelvar::pe
