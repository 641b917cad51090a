// The shipped Windows executable, read as a file: its header says it is a
// 32-bit GUI program for Windows XP, and its resources are the dialog, icon,
// manifest, version and firmware image the program is made of.
//
// Usage: quelvar_win32_resources_test <program.exe> <firmware image file> [gtest flags]
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "build_settings.h"
#include "tests/win32/shipped_program.h"

namespace quelvar::pe {
namespace {

// Resource types.
constexpr std::uint16_t kIcon = 3;
constexpr std::uint16_t kDialog = 5;
// A group only lists the sizes of an icon; each image is a kIcon resource of its own.
constexpr std::uint16_t kIconGroup = 14;
constexpr std::uint16_t kVersion = 16;
constexpr std::uint16_t kManifest = 24;

// Window styles.
constexpr std::uint32_t kChild = 0x40000000;
constexpr std::uint32_t kVisible = 0x10000000;
constexpr std::uint32_t kGroup = 0x00020000;
constexpr std::uint32_t kTabStop = 0x00010000;
constexpr std::uint32_t kAutoHorizontalScroll = 0x0080;  // ES_AUTOHSCROLL
constexpr std::uint32_t kAppWindow = 0x00040000;         // WS_EX_APPWINDOW
// Tells whether font fields follow the title in a dialog template.
constexpr std::uint32_t kSetFont = 0x40;                 // DS_SETFONT

// Parses the program once and shares it among the tests through program_. The pointer stays null
// when loading fails, and the fatal check in SetUp then keeps each test body from running.
class ProgramFile : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::optional<PeFile> parsed = LoadProgram();
    if (parsed) program_ = new PeFile(std::move(*parsed));
  }
  static void TearDownTestSuite() {
    delete program_;
    program_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(program_, nullptr) << ProgramPath() << " is not a Windows executable"; }

  // A missing resource is recorded as a failure and comes back as an empty span, from which
  // ReadU16 and ReadU32 give 0. A span that is found points into program_ and is valid until the
  // suite is torn down.
  std::span<const std::uint8_t> Resource(const ResourceKey& type, const ResourceKey& name) {
    const std::optional<std::span<const std::uint8_t>> bytes = program_->Resource(type, name);
    if (!bytes) {
      ADD_FAILURE() << "no such resource";
      return {};
    }
    return *bytes;
  }

  static PeFile* program_;
};

PeFile* ProgramFile::program_ = nullptr;

TEST_F(ProgramFile, IsA32BitGuiProgramForWindowsXp) {
  ExpectA32BitProgramForWindowsXp(program_->headers(), kGuiSubsystem);
}

TEST_F(ProgramFile, CarriesTheFirmwareImageAsFwfile137) {
  ExpectFirmwareImageAsFwfile137(*program_);
  // The list must hold 137 alone, so a second image under the same type fails here.
  EXPECT_EQ(program_->ResourceNames(u"FWFILE"), std::vector<ResourceKey>{ResourceKey(std::uint16_t{137})});
}

// A reader of the strings and ordinals in a dialog template.
class TemplateReader {
 public:
  explicit TemplateReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint16_t U16() { return ReadU16(bytes_, Advance(2)); }
  std::uint32_t U32() { return ReadU32(bytes_, Advance(4)); }
  std::int16_t I16() { return static_cast<std::int16_t>(U16()); }
  std::uint8_t U8() { return bytes_[Advance(1)]; }
  std::string String() {
    std::string text;
    // Reading past the end gives 0, so the loop stops even without a terminator. Characters
    // outside ASCII become '?'.
    for (std::uint16_t c = U16(); c != 0; c = U16()) text += c < 0x80 ? static_cast<char>(c) : '?';
    return text;
  }
  // A string or an ordinal (0xFFFF then the number); ordinals of the
  // predefined control classes come back as the class names.
  std::string StringOrOrdinal() {
    // Looks without moving on, because a first unit other than the marker belongs to the string
    // that String reads. An absent menu or class is a single 0 and comes back as "".
    if (ReadU16(bytes_, at_) != 0xFFFF) return String();
    U16();
    static const std::map<std::uint16_t, std::string> classes = {
        {0x80, "button"}, {0x81, "edit"}, {0x82, "static"}, {0x83, "listbox"}, {0x84, "scrollbar"}, {0x85, "combobox"}};
    const std::uint16_t ordinal = U16();
    const auto found = classes.find(ordinal);
    // Ordinal 0x80 gives "button"; one not in the table, such as 7, gives "#7".
    return found != classes.end() ? found->second : "#" + std::to_string(ordinal);
  }
  // Rounds up to a multiple of 4 counted from the start of the template: 5 becomes 8, and 8 stays
  // 8.
  void AlignTo4() { at_ = (at_ + 3) & ~std::size_t{3}; }
  void Skip(std::size_t count) { Advance(count); }
  bool AtEnd() const { return at_ >= bytes_.size(); }

 private:
  // Returns the position before the move, which is where the caller's value starts.
  std::size_t Advance(std::size_t count) {
    const std::size_t was = at_;
    at_ += count;
    return was;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// One control of the dialog. Equality covers every field, and the output operator lets a failed
// comparison print the controls in readable form; it sets the stream back to decimal after the
// styles.
struct DialogItem {
  std::int32_t id;
  std::string windowClass;
  std::string text;
  int x, y, cx, cy;
  std::uint32_t style;
  std::uint32_t exStyle;

  friend bool operator==(const DialogItem&, const DialogItem&) = default;
  friend std::ostream& operator<<(std::ostream& out, const DialogItem& item) {
    return out << "{" << item.id << " " << item.windowClass << " \"" << item.text << "\" " << item.x << "," << item.y
               << " " << item.cx << "x" << item.cy << " style 0x" << std::hex << item.style << " ex 0x" << item.exStyle
               << std::dec << "}";
  }
};

// The reader has a single position, so each field must be read in template order, also those the
// test does not check. One read left out would shift all that follow.
TEST_F(ProgramFile, Dialog102IsTheUpdaterWindowTemplate) {
  TemplateReader t(Resource(kDialog, std::uint16_t{102}));
  ASSERT_EQ(t.U16(), 1);       // dlgVer: an extended template
  ASSERT_EQ(t.U16(), 0xFFFF);  // signature
  t.U32();                     // help ID
  EXPECT_EQ(t.U32(), kAppWindow);
  const std::uint32_t style = t.U32();
  // Includes the kSetFont bit, 0x40, on which the font fields below depend.
  EXPECT_EQ(style, 0x90CE0048u);
  const std::uint16_t itemCount = t.U16();
  // Position, then width and height, in dialog units rather than pixels.
  EXPECT_EQ(t.I16(), 0);
  EXPECT_EQ(t.I16(), 0);
  EXPECT_EQ(t.I16(), 375);
  EXPECT_EQ(t.I16(), 100);
  EXPECT_EQ(t.StringOrOrdinal(), "");  // no menu
  EXPECT_EQ(t.StringOrOrdinal(), "");  // the standard dialog class
  EXPECT_EQ(t.String(), "Orvalen Quelvar Firmware Updater");
  // Fatal, because without this bit the template has no font fields and the reads below would
  // consume the first control instead.
  ASSERT_TRUE(style & kSetFont);
  EXPECT_EQ(t.U16(), 8);  // points
  t.U16();                // weight
  t.U8();                 // italic
  t.U8();                 // character set
  EXPECT_EQ(t.String(), "MS Shell Dlg");

  std::vector<DialogItem> items;
  for (int i = 0; i < itemCount; ++i) {
    // Each control starts on a 4-byte boundary, while the strings before it can end on any even
    // offset.
    t.AlignTo4();
    DialogItem item{};
    t.U32();  // help ID
    // The extended template stores the extended style ahead of the style, the reverse of the older
    // format.
    item.exStyle = t.U32();
    item.style = t.U32();
    item.x = t.I16();
    item.y = t.I16();
    item.cx = t.I16();
    item.cy = t.I16();
    // IDs are 32 bits wide here, and the cast turns 0xFFFFFFFF into the -1 expected for the static
    // label.
    item.id = static_cast<std::int32_t>(t.U32());
    // Window class names are not case-sensitive (and resource compilers
    // differ in the case they store).
    item.windowClass = t.StringOrOrdinal();
    for (char& c : item.windowClass) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    item.text = t.StringOrOrdinal();
    // The byte count is read first and the data after it skipped; a count of 0 moves nothing.
    t.Skip(t.U16());  // creation data
    items.push_back(item);
  }
  // In creation order, which is the tab order: the button, then the edit box.
  const std::vector<DialogItem> expected = {
      {1000, "msctls_progress32", "", 36, 35, 294, 23, kChild | kVisible, 0},
      {1001, "button", "Update Firmware", 245, 67, 86, 19, kChild | kVisible | kTabStop, 0},  // BS_PUSHBUTTON
      {-1, "static", "Status:", 36, 21, 24, 8, kChild | kVisible | kGroup, 0},                // SS_LEFT
      {1017, "edit", "", 63, 17, 266, 14, kChild | kVisible | kTabStop | kAutoHorizontalScroll, 0},  // no border
  };
  // Compares number, order and every field at once, so moving a control in the template also means
  // moving it in the list above.
  EXPECT_EQ(items, expected);
}

// Walks the group's directory, a 6-byte header followed by 14-byte entries, and checks each entry
// against the bitmap header of the image it refers to.
TEST_F(ProgramFile, Icon128HoldsFive32BitBitmapImages) {
  const std::span<const std::uint8_t> group = Resource(kIconGroup, std::uint16_t{128});
  ASSERT_EQ(ReadU16(group, 2), 1);  // icons, not cursors
  const std::uint16_t count = ReadU16(group, 4);
  std::vector<int> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + i * 14;
    // Width and height are single bytes, so 256 does not fit and is stored as 0.
    const int width = group[entry] == 0 ? 256 : group[entry];
    const int height = group[entry + 1] == 0 ? 256 : group[entry + 1];
    EXPECT_EQ(width, height);
    EXPECT_EQ(ReadU16(group, entry + 6), 32) << "bit count of the " << width << " pixel image";
    sizes.push_back(width);

    // The last word of an entry is the ID of the image's own resource; the group itself holds no
    // pixels.
    const std::span<const std::uint8_t> image = Resource(kIcon, ReadU16(group, entry + 12));
    // A BITMAPINFOHEADER, not a PNG: Windows XP reads only bitmaps.
    ASSERT_EQ(ReadU32(image, 0), 40u) << width << " pixel image";
    EXPECT_EQ(static_cast<int>(ReadU32(image, 4)), width);
    EXPECT_EQ(static_cast<int>(ReadU32(image, 8)), 2 * height);  // colour and mask
    EXPECT_EQ(ReadU16(image, 14), 32);
  }
  // In stored order, so the images must also run from smallest to largest.
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128}));
}

TEST_F(ProgramFile, ManifestRunsAsInvokerDpiAwareWithClassicControls) {
  const std::span<const std::uint8_t> bytes = Resource(kManifest, std::uint16_t{1});
  const std::string manifest(bytes.begin(), bytes.end());
  // A search of the literal text: another attribute order or spacing in the manifest would fail,
  // even with the same meaning.
  EXPECT_NE(manifest.find(R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"), std::string::npos);
  EXPECT_NE(manifest.find(R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>)"),
            std::string::npos);
  // Naming this assembly as a dependency is how a program asks for the themed version 6 controls;
  // without it Windows supplies the classic ones.
  EXPECT_EQ(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
  EXPECT_EQ(manifest.find("dependency"), std::string::npos);
}

// A version resource is a tree of nodes: length, value length, type (1 for
// text), a key, then the value and the children, each 4-byte aligned.
struct VersionNode {
  std::string key;
  std::span<const std::uint8_t> value;
  bool text = false;
  std::vector<VersionNode> children;
};

// Parses one node and, by recursion, its children. Offsets count from the node's own start, which
// keeps the alignment right because each child begins on a 4-byte boundary of its parent. Values
// are views into the resource bytes, not copies.
VersionNode ParseVersionNode(std::span<const std::uint8_t> bytes) {
  VersionNode node;
  // Limited to the bytes at hand, so that the subspans below stay in range when the stated length
  // is too large.
  const std::uint16_t length = std::min<std::size_t>(ReadU16(bytes, 0), bytes.size());
  const std::uint16_t valueLength = ReadU16(bytes, 2);
  node.text = ReadU16(bytes, 4) == 1;
  std::size_t at = 6;
  for (std::uint16_t c = ReadU16(bytes, at); c != 0 && at < length; c = ReadU16(bytes, at)) {
    node.key += static_cast<char>(c);
    at += 2;
  }
  // Steps over the key's terminator, then aligns. For "VS_VERSION_INFO", 15 characters end at 36,
  // the terminator at 38, and the value starts at 40.
  at = (at + 2 + 3) & ~std::size_t{3};
  const std::size_t valueBytes = node.text ? valueLength * 2u : valueLength;
  // Start and size are both cut to the node's length, so a node without a value gets an empty
  // span.
  node.value = bytes.subspan(std::min<std::size_t>(at, length), std::min<std::size_t>(valueBytes, length - std::min<std::size_t>(at, length)));
  at = (at + valueBytes + 3) & ~std::size_t{3};
  while (at + 6 <= length) {
    const std::uint16_t childLength = ReadU16(bytes, at);
    // A zero length would leave the position where it is and the loop would not end.
    if (childLength == 0) break;
    node.children.push_back(ParseVersionNode(bytes.subspan(at, std::min<std::size_t>(childLength, length - at))));
    // A child's length leaves out the padding after it: one of 46 bytes at 92 ends at 138, and the
    // next starts at 140.
    at = (at + childLength + 3) & ~std::size_t{3};
  }
  return node;
}

// Takes the text up to the first zero, so the stored terminator is not part of the result. It
// keeps the low byte of each unit, which is enough for the ASCII strings expected here.
std::string Text(std::span<const std::uint8_t> value) {
  std::string text;
  for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
    const std::uint16_t c = ReadU16(value, i);
    if (c == 0) break;
    text += static_cast<char>(c);
  }
  return text;
}

TEST_F(ProgramFile, VersionResourceNamesTheProgram) {
  const VersionNode root = ParseVersionNode(Resource(kVersion, std::uint16_t{1}));
  ASSERT_EQ(root.key, "VS_VERSION_INFO");
  // Fatal, since the reads below use fixed offsets in this block.
  ASSERT_EQ(root.value.size(), 52u);  // VS_FIXEDFILEINFO
  EXPECT_EQ(ReadU32(root.value, 0), 0xFEEF04BDu);
  // 1.0.3.0 as two 32-bit halves, for the file and the product.
  EXPECT_EQ(ReadU32(root.value, 8), 0x00010000u);
  // The upper 16 bits hold the third number and the lower 16 the fourth: 0x00030000 is 3 and 0.
  EXPECT_EQ(ReadU32(root.value, 12), 0x00030000u);
  EXPECT_EQ(ReadU32(root.value, 16), 0x00010000u);
  EXPECT_EQ(ReadU32(root.value, 20), 0x00030000u);

  std::map<std::string, std::string> strings;
  std::vector<std::uint16_t> translation;
  // The two blocks may come in either order and other keys are ignored. A missing block leaves its
  // container empty, which the comparisons at the end report.
  for (const VersionNode& child : root.children) {
    if (child.key == "StringFileInfo") {
      ASSERT_EQ(child.children.size(), 1u);
      // Language 0409 and code page 04B0 in hexadecimal, the same pair the translation must give
      // as two numbers.
      EXPECT_EQ(child.children[0].key, "040904B0");
      for (const VersionNode& value : child.children[0].children) strings[value.key] = Text(value.value);
    } else if (child.key == "VarFileInfo") {
      ASSERT_EQ(child.children.size(), 1u);
      EXPECT_EQ(child.children[0].key, "Translation");
      for (std::size_t i = 0; i + 1 < child.children[0].value.size(); i += 2) {
        translation.push_back(ReadU16(child.children[0].value, i));
      }
    }
  }
  const std::map<std::string, std::string> expected = {
      {"CompanyName", "Orvalen"},
      {"FileDescription", "Orvalen Quelvar Firmware Updater"},
      {"FileVersion", build::kProgramVersion},
      {"InternalName", "Orvalen Quelvar Firmware Updater.exe"},
      {"OriginalFilename", "Orvalen Quelvar Firmware Updater.exe"},
      {"ProductName", "Orvalen Quelvar Firmware Updater"},
      {"ProductVersion", build::kProgramVersion},
  };
  // Whole maps are compared, so an extra string fails as well as a missing or changed one.
  EXPECT_EQ(strings, expected);
  // Ties the build setting to the numbers written out above; a new version means changing both.
  EXPECT_EQ(std::string(build::kProgramVersion), "1.0.3.0");
  EXPECT_EQ(translation, (std::vector<std::uint16_t>{0x0409, 0x04B0}));
}

}  // namespace
}  // namespace quelvar::pe

int main(int argc, char** argv) { return quelvar::pe::RunShippedProgramTests(argc, argv); }
