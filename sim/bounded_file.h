// Reading a small file a person names as input (a scenario): only a regular
// file of at most a given size is read, so that a device is never read forever,
// a FIFO never blocks the program and a huge file never fills memory.
//
// On Linux the file is opened first (without blocking, close-on-exec, never as
// the program's terminal) and judged by the open descriptor, so nothing put at
// the name meanwhile is read; the files of the kernel's own filesystems (/proc,
// /sys, ...) are refused, as their size is not their content.
//
// Threading: no state; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelvar::sim {

// Reads the file at path, of at most maxBytes bytes, into text; or says why it
// cannot ("it is a directory", "No such file or directory", ...). kind names
// such a file in the reasons about size and type: "a scenario" gives "not a
// regular file (a scenario is a file of at most 1048576 bytes)".
std::optional<std::string> ReadBoundedFile(const std::string& path, std::size_t maxBytes, std::string_view kind,
                                           std::string& text);

}  // namespace quelvar::sim
