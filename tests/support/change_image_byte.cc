// change-image-byte PROGRAM IMAGE OFFSET COPY: CopyWithImageByteChanged for
// the tests that run the copy in a script (the Windows programs under wine).
#include <cstdlib>
#include <iostream>

#include "tests/support/altered_program.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: change-image-byte PROGRAM IMAGE OFFSET COPY\n";
    return 2;
  }
  const std::string error =
      quelvar::test::CopyWithImageByteChanged(argv[1], argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
  if (!error.empty()) {
    std::cerr << "change-image-byte: " << error << '\n';
    return 1;
  }
  return 0;
}
