// The errno of a failed transfer, as the device link's retry rule sees it.
#include "device/linux/hidraw_errors.h"

#include <gtest/gtest.h>

#include "tests/linux/transfer_errno_cases.h"

namespace quelvar::hidraw {
namespace {

using test::TransferErrnoCase;

// Checks each row of the shared errno table against MapTransferErrno, once per direction because a
// set and a get may map differently; hidraw_fuse_test.cc sends the same rows through real ioctl
// calls, so changing a row affects both.
class TransferErrnoTest : public ::testing::TestWithParam<TransferErrnoCase> {};

TEST_P(TransferErrnoTest, MapsOntoTheLinksErrorCodes) {
  EXPECT_EQ(MapTransferErrno(GetParam().errnoValue, Transfer::kSet), GetParam().onSet);
  EXPECT_EQ(MapTransferErrno(GetParam().errnoValue, Transfer::kGet), GetParam().onGet);
}

INSTANTIATE_TEST_SUITE_P(Errnos, TransferErrnoTest, ::testing::ValuesIn(test::TransferErrnoCases()),
                         [](const auto& info) { return test::CaseName(info.param); });

// A short ioctl succeeds and sets no errno, so the direction alone picks the code.
TEST(TransferErrnoTest, AShortTransferCountsAsAnIoError) {
  EXPECT_EQ(ShortTransferError(Transfer::kSet), error::kWriteFault);
  EXPECT_EQ(ShortTransferError(Transfer::kGet), error::kFunctionFailed);
}

}  // namespace
}  // namespace quelvar::hidraw
