// SHA-256 in plain C++: the programs check their embedded firmware image with
// it before it goes to the mouse, on every platform the updater runs on
// (Windows XP's CryptoAPI has no SHA-256 before Service Pack 3).
//
// Threading: plain functions of their arguments, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quelvar {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::span<const std::uint8_t> bytes);

// A digest as 64 lower-case hexadecimal digits, as sha256sum prints it.
std::string HexDigest(const Sha256Digest& digest);

}  // namespace quelvar
