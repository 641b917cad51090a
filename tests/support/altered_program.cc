/*
 * Builds a damaged copy of a program: both files are read whole, the image is located inside the
 * program's bytes, one byte is flipped in memory and the result is written out and made
 * executable. The inputs and the offset are checked before the copy is opened, so rejecting them
 * leaves that path untouched.
 */
#include "tests/support/altered_program.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <vector>

#include "tests/support/read_file.h"

namespace quelvar::test {

std::string CopyWithImageByteChanged(const std::filesystem::path& program, const std::filesystem::path& imageFile,
                                     std::size_t offset, const std::filesystem::path& copy) {
  std::vector<std::uint8_t> bytes = ReadBytes(program);
  const std::vector<std::uint8_t> image = ReadBytes(imageFile);
  // An empty image would match at the program's first byte, so it is turned away before the
  // search.
  if (bytes.empty() || image.empty()) return "cannot read " + program.string() + " or " + imageFile.string();
  if (offset >= image.size()) return "offset " + std::to_string(offset) + " is beyond the image";
  const auto found = std::search(bytes.begin(), bytes.end(), image.begin(), image.end());
  if (found == bytes.end()) return program.string() + " does not carry the image";
  // Starting one byte further on also finds a second match that overlaps the first.
  if (std::search(found + 1, bytes.end(), image.begin(), image.end()) != bytes.end()) {
    return program.string() + " carries the image more than once";
  }
  // XOR with 0xFF changes whatever value is there, for example 0x5A to 0xA5.
  found[static_cast<std::ptrdiff_t>(offset)] ^= 0xFF;
  {
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return "cannot write " + copy.string();
  }
  std::error_code ec;
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  return ec ? "cannot make " + copy.string() + " executable: " + ec.message() : "";
}

}  // namespace quelvar::test
