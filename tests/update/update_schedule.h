// The schedule of an update as literal values, written down once from the
// updater's rules rather than computed by the tests: a change to the code's
// arithmetic cannot change what the tests expect along with it.
#pragma once

#include <array>
#include <chrono>
#include <vector>

namespace quelvar::test {

using namespace std::chrono_literals;

// The progress position after each block of the 205-block image: 2 + 100 x i
// / 205 for block i. The bar also shows 0 at the click and 2 once the start
// request is accepted, before the first of these.
inline constexpr std::array<int, 205> kBlockProgress205{
    2,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13, 14,
    14, 15, 15, 16, 16, 17, 17, 18, 18, 19, 19, 20, 20, 21, 21, 22, 22, 22, 23, 23, 24, 24, 25, 25, 26, 26,
    27, 27, 28, 28, 29, 29, 30, 30, 31, 31, 32, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37, 38, 38, 39, 39,
    40, 40, 41, 41, 42, 42, 42, 43, 43, 44, 44, 45, 45, 46, 46, 47, 47, 48, 48, 49, 49, 50, 50, 51, 51, 52,
    52, 53, 53, 54, 54, 55, 55, 56, 56, 57, 57, 58, 58, 59, 59, 60, 60, 61, 61, 62, 62, 62, 63, 63, 64, 64,
    65, 65, 66, 66, 67, 67, 68, 68, 69, 69, 70, 70, 71, 71, 72, 72, 73, 73, 74, 74, 75, 75, 76, 76, 77, 77,
    78, 78, 79, 79, 80, 80, 81, 81, 82, 82, 82, 83, 83, 84, 84, 85, 85, 86, 86, 87, 87, 88, 88, 89, 89, 90,
    90, 91, 91, 92, 92, 93, 93, 94, 94, 95, 95, 96, 96, 97, 97, 98, 98, 99, 99, 100, 100, 101, 101};

// Every progress position of a complete update of the 205-block image.
inline std::vector<int> ProgressOf205Blocks() {
  std::vector<int> progress{0, 2};
  progress.insert(progress.end(), kBlockProgress205.begin(), kBlockProgress205.end());
  return progress;
}

// The pause after each failed detection try, tries 2 to 15; the first try has
// none and is followed at once by the second.
inline const std::vector<std::chrono::milliseconds> kDetectionPauses{
    500ms, 1000ms, 1500ms, 3000ms, 2700ms, 2400ms, 2100ms, 1800ms, 1500ms, 1200ms, 900ms, 600ms, 300ms, 0ms};

}  // namespace quelvar::test
