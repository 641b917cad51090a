/*
 * Turns the bytes of an executable into its header fields, a section list and lookups in its
 * resource tree. Parse takes the bytes over, reads headers and sections, and last of all finds the
 * file offset of the resource root. Resource then goes down three levels, type, name and language,
 * to a data entry whose address FileOffset maps to a place in the bytes. FindEntry, FirstEntry and
 * EntryKey dereference resourceRoot_ unchecked, so their callers test it first.
 */
#include "tests/win32/pe_file.h"

#include <algorithm>
#include <utility>

namespace quelvar::pe {

std::uint16_t ReadU16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset + 2 > bytes.size()) return 0;
  // The low byte comes first: 4D 5A reads as 0x5A4D.
  return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::uint32_t ReadU32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset + 4 > bytes.size()) return 0;
  // The check above covers all four bytes, so a value cut off by the end reads as 0, not as its
  // lower half.
  return static_cast<std::uint32_t>(ReadU16(bytes, offset)) | static_cast<std::uint32_t>(ReadU16(bytes, offset + 2)) << 16;
}

std::optional<PeFile> PeFile::Parse(std::vector<std::uint8_t> bytes) {
  PeFile file;
  file.bytes_ = std::move(bytes);
  // Taken after the move, so that it views the member's storage and not the emptied argument.
  const std::span<const std::uint8_t> b = file.bytes_;
  if (ReadU16(b, 0) != 0x5A4D) return std::nullopt;  // "MZ"
  const std::size_t pe = ReadU32(b, 0x3C);
  // An offset beyond the end reads as 0 and fails here too.
  if (ReadU32(b, pe) != 0x00004550) return std::nullopt;  // "PE\0\0"

  const std::size_t coff = pe + 4;
  Headers& h = file.headers_;
  h.machine = ReadU16(b, coff);
  const std::uint16_t sectionCount = ReadU16(b, coff + 2);
  const std::uint16_t optionalSize = ReadU16(b, coff + 16);

  const std::size_t optional = coff + 20;
  h.magic = ReadU16(b, optional);
  if (h.magic != 0x010B && h.magic != 0x020B) return std::nullopt;
  // These fields lie at the same offsets in PE32 and PE32+; the two layouts differ again only
  // after the subsystem.
  h.majorOsVersion = ReadU16(b, optional + 40);
  h.minorOsVersion = ReadU16(b, optional + 42);
  h.majorSubsystemVersion = ReadU16(b, optional + 48);
  h.minorSubsystemVersion = ReadU16(b, optional + 50);
  h.subsystem = ReadU16(b, optional + 68);
  // PE32+ widens four stack and heap sizes from 4 to 8 bytes, which moves the directories from 96
  // to 112. Their count is the field just before them.
  const std::size_t directories = optional + (h.magic == 0x010B ? 96 : 112);
  const std::size_t directoryCount = ReadU32(b, directories - 4);

  // The stated header size is used because the number of directories, and so the header's length,
  // can vary.
  const std::size_t sectionTable = optional + optionalSize;
  for (std::size_t i = 0; i < sectionCount; ++i) {
    const std::size_t s = sectionTable + i * 40;
    file.sections_.push_back({ReadU32(b, s + 12), ReadU32(b, s + 8), ReadU32(b, s + 20), ReadU32(b, s + 16)});
  }
  constexpr std::size_t kResourceDirectory = 2;
  if (directoryCount > kResourceDirectory) {
    const std::uint32_t resourceRva = ReadU32(b, directories + kResourceDirectory * 8);
    // FileOffset searches sections_, so this must follow the loop above. Without a root, Resource
    // and ResourceNames find nothing.
    if (resourceRva != 0) file.resourceRoot_ = file.FileOffset(resourceRva);
  }
  return file;
}

std::optional<std::size_t> PeFile::FileOffset(std::uint32_t rva) const {
  for (const Section& s : sections_) {
    // Either size may be the larger: raw data is padded to the file alignment, and memory can
    // extend past it. With a section at 0x5000 stored at 0x1200, rva 0x5010 gives 0x1210.
    if (rva >= s.virtualAddress && rva < s.virtualAddress + std::max(s.virtualSize, s.rawSize)) {
      const std::size_t offset = s.rawOffset + (rva - s.virtualAddress);
      if (offset < bytes_.size()) return offset;
    }
  }
  return std::nullopt;
}

std::optional<ResourceKey> PeFile::EntryKey(std::uint32_t nameField) const {
  if ((nameField & 0x80000000u) == 0) return ResourceKey(static_cast<std::uint16_t>(nameField));
  // With the high bit set, the rest is an offset from the resource root to a counted string: a
  // 16-bit length, then that many UTF-16 units with no terminator.
  const std::size_t at = *resourceRoot_ + (nameField & 0x7FFFFFFFu);
  const std::uint16_t length = ReadU16(bytes_, at);
  std::u16string name;
  for (std::size_t i = 0; i < length; ++i) name += static_cast<char16_t>(ReadU16(bytes_, at + 2 + 2 * i));
  return ResourceKey(name);
}

// Entries of the directory at offset directory (relative to the resource root)
// follow its 16-byte header: 8 bytes each, a name field and an offset field
// whose high bit marks a subdirectory.
std::optional<std::uint32_t> PeFile::FindEntry(std::uint32_t directory, const ResourceKey& key, bool wantDirectory) const {
  const std::size_t at = *resourceRoot_ + directory;
  // Named entries and ID entries are counted apart but stored in one run, so a single loop covers
  // both.
  const std::size_t count = ReadU16(bytes_, at + 12) + ReadU16(bytes_, at + 14);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = at + 16 + i * 8;
    const std::uint32_t target = ReadU32(bytes_, entry + 4);
    // An entry of the right key but the wrong kind is passed over. An ID never equals a string,
    // even one spelling the same number.
    if (EntryKey(ReadU32(bytes_, entry)) == key && ((target & 0x80000000u) != 0) == wantDirectory) {
      return target & 0x7FFFFFFFu;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> PeFile::FirstEntry(std::uint32_t directory, bool wantDirectory) const {
  const std::size_t at = *resourceRoot_ + directory;
  if (ReadU16(bytes_, at + 12) + ReadU16(bytes_, at + 14) == 0) return std::nullopt;
  const std::uint32_t target = ReadU32(bytes_, at + 16 + 4);
  // Only the first entry is considered; if it is of the other kind, later ones are not tried.
  if (((target & 0x80000000u) != 0) != wantDirectory) return std::nullopt;
  return target & 0x7FFFFFFFu;
}

std::optional<std::span<const std::uint8_t>> PeFile::Resource(const ResourceKey& type, const ResourceKey& name) const {
  if (!resourceRoot_) return std::nullopt;
  const std::optional<std::uint32_t> types = FindEntry(0, type, true);
  if (!types) return std::nullopt;
  const std::optional<std::uint32_t> languages = FindEntry(*types, name, true);
  if (!languages) return std::nullopt;
  const std::optional<std::uint32_t> data = FirstEntry(*languages, false);
  if (!data) return std::nullopt;
  const std::size_t entry = *resourceRoot_ + *data;
  const std::uint32_t size = ReadU32(bytes_, entry + 4);
  // A data entry starts with an address relative to the loaded image, not to the resource root,
  // hence the mapping through the sections.
  const std::optional<std::size_t> offset = FileOffset(ReadU32(bytes_, entry));
  if (!offset || *offset + size > bytes_.size()) return std::nullopt;
  // The span points into bytes_, so it must not outlive this PeFile.
  return std::span<const std::uint8_t>(bytes_).subspan(*offset, size);
}

std::vector<ResourceKey> PeFile::ResourceNames(const ResourceKey& type) const {
  std::vector<ResourceKey> names;
  if (!resourceRoot_) return names;
  const std::optional<std::uint32_t> types = FindEntry(0, type, true);
  if (!types) return names;
  const std::size_t at = *resourceRoot_ + *types;
  const std::size_t count = ReadU16(bytes_, at + 12) + ReadU16(bytes_, at + 14);
  for (std::size_t i = 0; i < count; ++i) {
    if (std::optional<ResourceKey> key = EntryKey(ReadU32(bytes_, at + 16 + i * 8))) names.push_back(*key);
  }
  return names;
}

}  // namespace quelvar::pe
