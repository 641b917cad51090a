// Not part of the build: a test checks the texts as the user sees them.
TEST(Shown, NoMouse) { EXPECT_EQ(LastLine(), "Device not found"); }
