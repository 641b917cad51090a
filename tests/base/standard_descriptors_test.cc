#include "base/standard_descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

// Where descriptor fd of this process points, "" when it is closed.
std::string Target(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Each of 0, 1 and 2 closed, alone or with the others: after the call every
// one is open, the closed ones on /dev/null, the open ones untouched, and the
// next file opened takes a number above 2.
TEST(StandardDescriptorsDeathTest, OpensTheClosedOnesOnDevNull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int closed = 1; closed < 8; ++closed) {  // a bit for each of 0, 1, 2
    EXPECT_EXIT(
        {
          // A marker in place of the open ones, to see they stay as they were.
          const int marker = ::open("/proc/self/exe", O_RDONLY);
          for (int fd = 0; fd <= 2; ++fd) {
            if ((closed >> fd) & 1) {
              ::close(fd);
            } else {
              ::dup2(marker, fd);
            }
          }
          ::close(marker);
          if (!EnsureStandardDescriptorsOpen()) std::_Exit(10);
          for (int fd = 0; fd <= 2; ++fd) {
            const std::string want = ((closed >> fd) & 1) ? "/dev/null" : std::filesystem::canonical("/proc/self/exe").string();
            if (Target(fd) != want) std::_Exit(20 + fd);
          }
          const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          std::_Exit(next > 2 ? 0 : 30);
        },
        ::testing::ExitedWithCode(0), "")
        << "closed set " << closed;
  }
}

TEST(StandardDescriptors, LeavesOpenDescriptorsAlone) {
  const std::string before[] = {Target(0), Target(1), Target(2)};
  ASSERT_TRUE(EnsureStandardDescriptorsOpen());
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(Target(fd), before[fd]) << fd;
}

}  // namespace
}  // namespace quelvar
