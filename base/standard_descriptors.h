// Descriptors 0, 1 and 2 of a program started with one of them closed
// (`quelvar-flash >&-`, a service manager's careless start). The next file the
// program opens would take the free number, and whatever it then prints to
// standard output or error would land in that file: on a hidraw node a write()
// is an output report sent to the mouse. A program of ours calls this first,
// before it opens anything, so that 0, 1 and 2 stay standard input, output and
// error for good.
//
// Threading: call it once at the start of main, before any other thread runs.
#pragma once

namespace quelvar {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, and leaves
// the open ones alone. False when one could not be opened (no /dev/null, or no
// descriptor left). Does nothing on Windows, whose handles are not reused so.
bool EnsureStandardDescriptorsOpen();

}  // namespace quelvar
