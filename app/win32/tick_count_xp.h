// GetTickCount64 for Windows XP. The C++ runtime's thread library (winpthreads)
// imports GetTickCount64, which XP's kernel32 lacks, so the loader would refuse
// the program there. The executable defines the import slot itself: it
// forwards to kernel32's GetTickCount64 where Windows has one and extends
// GetTickCount to 64 bits where it has not.
#pragma once

#include <windows.h>

#include <cstdint>

namespace quelvar::win32 {

// previous extended by the ticks from its low 32 bits to now. A reading older
// than previous (another thread read the clock first and got in first) leaves
// previous as it is, so the count never goes back. Correct as long as readings
// come less than 24 days apart.
std::uint64_t ExtendTickCount(std::uint64_t previous, std::uint32_t now);

// The GetTickCount-based count: milliseconds since boot, never wrapping.
ULONGLONG WINAPI TickCount64FromTickCount();

// What the import slot of GetTickCount64 points to.
ULONGLONG WINAPI TickCount64();

}  // namespace quelvar::win32
