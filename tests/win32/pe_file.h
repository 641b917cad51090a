// A reader for the parts of a Windows executable (PE32 or PE32+) the resource
// tests look at: the file header's machine and version fields, and the
// resource tree. Runs on any system; it only reads bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quelvar::pe {

// A resource type or name: an integer ID or a string.
using ResourceKey = std::variant<std::uint16_t, std::u16string>;

struct Headers {
  std::uint16_t machine = 0;        // 0x014C i386, 0x8664 x86-64
  std::uint16_t magic = 0;          // 0x010B PE32, 0x020B PE32+
  std::uint16_t subsystem = 0;      // 2 Windows GUI
  std::uint16_t majorOsVersion = 0;
  std::uint16_t minorOsVersion = 0;
  std::uint16_t majorSubsystemVersion = 0;
  std::uint16_t minorSubsystemVersion = 0;
};

class PeFile {
 public:
  // Nothing when bytes is not a PE file this reader understands.
  static std::optional<PeFile> Parse(std::vector<std::uint8_t> bytes);

  const Headers& headers() const { return headers_; }

  // The bytes of resource type/name in its first language; nothing when the
  // executable has no such resource.
  std::optional<std::span<const std::uint8_t>> Resource(const ResourceKey& type, const ResourceKey& name) const;

  // The names (IDs or strings) of the resources of one type.
  std::vector<ResourceKey> ResourceNames(const ResourceKey& type) const;

 private:
  struct Section {
    std::uint32_t virtualAddress;
    std::uint32_t virtualSize;
    std::uint32_t rawOffset;
    std::uint32_t rawSize;
  };

  std::optional<std::size_t> FileOffset(std::uint32_t rva) const;
  std::optional<std::uint32_t> FindEntry(std::uint32_t directory, const ResourceKey& key, bool wantDirectory) const;
  std::optional<std::uint32_t> FirstEntry(std::uint32_t directory, bool wantDirectory) const;
  std::optional<ResourceKey> EntryKey(std::uint32_t nameField) const;

  std::vector<std::uint8_t> bytes_;
  Headers headers_;
  std::vector<Section> sections_;
  std::optional<std::size_t> resourceRoot_;  // file offset of the resource directory
};

// Little-endian readers over a byte span; out of range reads give 0.
std::uint16_t ReadU16(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint32_t ReadU32(std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace quelvar::pe
