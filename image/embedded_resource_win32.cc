// Resources on Windows: the executable's own resources, looked up by type name
// and integer ID. A loaded resource is mapped with the module and never freed.
#include <windows.h>

#include <string>

#include "image/embedded_resource.h"

namespace quelvar {

std::optional<std::span<const std::uint8_t>> FindEmbeddedResource(std::string_view type, int id) {
  const std::wstring typeName(type.begin(), type.end());  // resource type names are ASCII
  const HMODULE module = GetModuleHandleW(nullptr);
  const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), typeName.c_str());
  if (resource == nullptr) return std::nullopt;
  const DWORD size = SizeofResource(module, resource);
  const HGLOBAL loaded = LoadResource(module, resource);
  if (loaded == nullptr) return std::nullopt;
  const void* bytes = LockResource(loaded);
  if (bytes == nullptr && size != 0) return std::nullopt;
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), size);
}

}  // namespace quelvar
