// SHA-256 in plain C++, for the Windows build of quelvar-flash, which has no
// OpenSSL (and Windows XP's CryptoAPI has no SHA-256 before Service Pack 3).
// The Linux build uses OpenSSL; the tests compare the two.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quelvar::cli {

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes);

}  // namespace quelvar::cli
