// Writes the placeholder firmware image a build embeds when no release image
// is given: size bytes of pseudo-random data from a fixed seed, the same bytes
// on every machine. Another seed makes another image of the same kind (CI's
// made-up release image, .ci/steps/45-release-image.sh).
// Usage: make_placeholder_image OUTPUT SIZE [SEED]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s OUTPUT SIZE [SEED]\n", argv[0]);
    return 2;
  }
  const long size = std::strtol(argv[2], nullptr, 10);
  if (size <= 0) {
    std::fprintf(stderr, "make_placeholder_image: size must be positive\n");
    return 2;
  }
  // splitmix64 from a fixed seed: a well-mixed, reproducible byte stream.
  std::uint64_t state = argc == 4 ? std::strtoull(argv[3], nullptr, 0) : 0x51554C5641520103ULL;
  std::vector<char> bytes(static_cast<std::size_t>(size));
  for (char& byte : bytes) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    byte = static_cast<char>((z ^ (z >> 31)) & 0xFF);
  }
  std::ofstream out(argv[1], std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "make_placeholder_image: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
