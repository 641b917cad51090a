/*
 * Reads files in binary mode so that bytes such as "\r\n" arrive unchanged; ReadBytes builds on
 * ReadFile and turns its nullopt into the same empty vector an empty file gives.
 */
#include "tests/support/read_file.h"

#include <fstream>
#include <iterator>

namespace quelvar::test {

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
  const std::optional<std::string> text = ReadFile(path);
  if (!text) return {};
  return {text->begin(), text->end()};
}

}  // namespace quelvar::test
