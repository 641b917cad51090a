// A whole file read into memory, for tests that compare what a program wrote
// or carries with what they expect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelvar::test {

// A file's whole content, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::filesystem::path& path);

// The same as bytes; empty when the file cannot be read.
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path);

}  // namespace quelvar::test
