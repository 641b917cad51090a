// A copy of a program whose embedded firmware image has one byte changed, as
// a damaged download or a tampered file would carry it: the program must find
// the change and send the mouse nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace quelvar::test {

// Copies program to copy (executable), with the byte at offset of the image
// (the contents of imageFile, found in the program's file exactly once)
// inverted. Returns an empty string, or why it could not.
std::string CopyWithImageByteChanged(const std::filesystem::path& program, const std::filesystem::path& imageFile,
                                     std::size_t offset, const std::filesystem::path& copy);

}  // namespace quelvar::test
