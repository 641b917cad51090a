/*
 * Turns sysfs entries into node descriptions, and open nodes into HidInterface objects. NodeNames
 * supplies the list that Enumerate and FindInaccessibleNodes walk, and ReadNodeInfoAt gathers what
 * sysfs knows about one name: the IDs, which are required, then the optional USB version, port
 * path and report descriptor. Open hands its file descriptor to a HidrawInterface, which also
 * keeps the node name, so its queries read sysfs afresh instead of relying on a snapshot. Feature
 * reports go straight to the open file descriptor.
 */
#include "device/linux/hidraw_platform.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "device/linux/hidraw_errors.h"
#include "device/linux/report_descriptor.h"

namespace quelvar::hidraw {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNodePrefix = "hidraw";
// The size field of an ioctl number holds 14 bits.
constexpr std::size_t kMaxReportLength = _IOC_SIZEMASK;
// Nothing in sysfs we read is larger; a bigger file is not what we expect.
constexpr std::size_t kMaxSysfsFile = 64 * 1024;
// A real device tree is a few levels deep; this bounds the walk on a broken one.
constexpr int kMaxAncestors = 64;

// Reads until end of file instead of asking for the size first, because the size sysfs reports
// need not be the length of the content. A read error or an oversized file gives nothing, so a
// caller never parses a cut-off copy; an empty file gives an empty string.
std::optional<std::string> ReadFile(const fs::path& path) {
  // Close-on-exec, as every file of ours: a program started from this one
  // inherits none of them.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
    // The test follows the append, so the string can exceed the limit by up to one chunk before it
    // is dropped; exactly 64 KiB still passes.
    if (bytes.size() > kMaxSysfsFile) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return bytes;
}

// The value of KEY=value in a uevent file.
std::optional<std::string_view> UeventValue(std::string_view uevent, std::string_view key) {
  while (!uevent.empty()) {
    const std::size_t end = uevent.find('\n');
    const std::string_view line = uevent.substr(0, end);
    // The size test comes first so that line[key.size()] is in range, and the '=' test keeps
    // HID_ID from matching a longer key such as HID_ID_X. The result points into uevent's text,
    // which must outlive it.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
    if (end == std::string_view::npos) break;
    uevent.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// A whole field of hexadecimal digits, no prefix, that fits in 16 bits.
std::optional<std::uint16_t> ParseHex16(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops at the first character that is no hex digit, so the comparison with the end
  // rejects "0x12" and "12 ". Leading zeros do no harm: 00004F51 gives 0x4F51, while 00010000 is
  // too large and gives nothing.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// HID_ID is "bus:vendor:product" in hexadecimal, e.g. 0003:00004F51:00001982.
std::optional<NodeInfo> ParseHidId(std::string_view hidId) {
  const std::size_t first = hidId.find(':');
  // The second search runs only after a first colon was found, since npos + 1 would wrap to 0. In
  // the example above the colons are at 4 and 13, so the vendor field is the 8 characters from 5.
  const std::size_t second = first == std::string_view::npos ? first : hidId.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto bus = ParseHex16(hidId.substr(0, first));
  const auto vendor = ParseHex16(hidId.substr(first + 1, second - first - 1));
  const auto product = ParseHex16(hidId.substr(second + 1));
  if (!bus || !vendor || !product) return std::nullopt;
  NodeInfo info;
  info.bus = *bus;
  info.attributes.vendorId = *vendor;
  info.attributes.productId = *product;
  return info;
}

// Compares the paths as text and resolves no links, so both must already be canonical. The root
// does not count as inside itself.
bool IsInside(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// The nearest USB device above the HID device, if there is one (there is
// none over Bluetooth or I2C).
std::optional<fs::path> UsbDeviceAbove(const fs::path& hidDevice, const fs::path& sysfsRoot) {
  int level = 0;
  // The walk starts at the parent and ends before sysfsRoot itself. An ancestor without a readable
  // uevent, or with another DEVTYPE such as usb_interface, is passed over.
  for (fs::path dir = hidDevice.parent_path(); IsInside(dir, sysfsRoot) && level < kMaxAncestors;
       dir = dir.parent_path(), ++level) {
    const std::optional<std::string> uevent = ReadFile(dir / "uevent");
    if (uevent && UeventValue(*uevent, "DEVTYPE") == "usb_device") return dir;
  }
  return std::nullopt;
}

// bcdDevice of a USB device, or 0.
std::uint16_t UsbVersion(const fs::path& usbDevice) {
  std::optional<std::string> bcd = ReadFile(usbDevice / "bcdDevice");
  if (!bcd) return 0;
  while (!bcd->empty() && (bcd->back() == '\n' || bcd->back() == ' ')) bcd->pop_back();
  // ParseHex16 accepts digits only, which is why the line end had to go first: "0110\n" becomes
  // 0x0110. Text that does not parse gives 0, the same as a missing file.
  return ParseHex16(*bcd).value_or(0);
}

// The kernel names a USB device after its place: the bus number, a dash and
// the chain of hub ports from the root ("1-1.2": bus 1, root port 1, port 2 of
// the hub there). The name stays when the device at that port re-enumerates.
std::optional<std::string> UsbPortPath(const fs::path& usbDevice) {
  const std::string name = usbDevice.filename().string();
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == name.size()) return std::nullopt;
  // True at the start and after a dash or dot, where a digit must follow. So "1-1.2" passes, while
  // "-1", "1-.2", "1-1..2" and "1-1." do not; a dot before the dash or a second dash is refused as
  // well.
  bool afterSeparator = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= '0' && c <= '9') {
      afterSeparator = false;
    } else if ((i == dash || (c == '.' && i > dash)) && !afterSeparator) {
      afterSeparator = true;
    } else {
      return std::nullopt;
    }
  }
  if (afterSeparator) return std::nullopt;
  return name;
}

std::optional<NodeInfo> ReadNodeInfoAt(const HidrawRoots& roots, const std::string& nodeName) {
  std::error_code ec;
  // The device entry in the class directory is a link into the device tree, and the root may be a
  // link too. Both are resolved so that the walk up the parents follows the real tree and IsInside
  // can compare them.
  const fs::path sysfsRoot = fs::canonical(roots.sysfs, ec);
  if (ec) return std::nullopt;
  const fs::path hidDevice = fs::canonical(roots.sysfs / "class" / "hidraw" / nodeName / "device", ec);
  if (ec) return std::nullopt;

  const std::optional<std::string> uevent = ReadFile(hidDevice / "uevent");
  // hidId is a view into uevent, so uevent has to stay a named local until ParseHidId has copied
  // the numbers out.
  const std::optional<std::string_view> hidId = uevent ? UeventValue(*uevent, "HID_ID") : std::nullopt;
  std::optional<NodeInfo> info = hidId ? ParseHidId(*hidId) : std::nullopt;
  if (!info) return std::nullopt;

  // From here on a missing piece is no failure: the node is still described by its IDs.
  if (const std::optional<fs::path> usbDevice = UsbDeviceAbove(hidDevice, sysfsRoot)) {
    info->attributes.versionNumber = UsbVersion(*usbDevice);
    info->location = UsbPortPath(*usbDevice);
  }
  // An absent file leaves reportDescriptor unset, which callers treat as "unknown"; an empty file
  // sets it to an empty descriptor, which scans as having no collections.
  if (std::optional<std::string> descriptor = ReadFile(hidDevice / "report_descriptor")) {
    info->reportDescriptor.emplace(descriptor->begin(), descriptor->end());
  }
  return info;
}

// A collection list read from a descriptor; nothing when it was rejected.
std::optional<std::vector<HidUsage>> CollectionsOf(std::span<const std::uint8_t> descriptor) {
  DescriptorScan scan = ScanReportDescriptor(descriptor);
  if (!scan.ok()) return std::nullopt;
  return std::move(scan.applicationCollections);
}

// One open node. It owns fd_ and closes it in the destructor, so copying is disabled: two copies
// would close the same number twice. The roots are held by value, so the interface does not depend
// on the platform that opened it.
class HidrawInterface final : public HidInterface {
 public:
  HidrawInterface(HidrawRoots roots, std::string nodeName, int fd)
      : roots_(std::move(roots)), nodeName_(std::move(nodeName)), fd_(fd) {}
  ~HidrawInterface() override { ::close(fd_); }
  HidrawInterface(const HidrawInterface&) = delete;
  HidrawInterface& operator=(const HidrawInterface&) = delete;

  std::optional<HidAttributes> Attributes() override {
    const std::optional<NodeInfo> info = ReadNodeInfoAt(roots_, nodeName_);
    if (!info) return std::nullopt;
    hidraw_devinfo raw{};
    if (::ioctl(fd_, HIDIOCGRAWINFO, &raw) < 0) return std::nullopt;
    // The kernel's struct holds both IDs as signed 16-bit numbers. Without the casts an ID from
    // 0x8000 up would never match: 0x9ABC would arrive as -25924 and be compared with 39612.
    if (static_cast<std::uint16_t>(raw.vendor) != info->attributes.vendorId ||
        static_cast<std::uint16_t>(raw.product) != info->attributes.productId) {
      return std::nullopt;  // the node now belongs to another device than sysfs describes
    }
    return info->attributes;
  }

  std::optional<std::vector<HidUsage>> TopLevelCollections() override {
    const std::optional<NodeInfo> info = ReadNodeInfoAt(roots_, nodeName_);
    // The node is asked only when sysfs gave no descriptor. A sysfs copy that the scanner rejects
    // ends here with nothing.
    if (info && info->reportDescriptor) return CollectionsOf(*info->reportDescriptor);
    const std::optional<std::vector<std::uint8_t>> descriptor = DescriptorFromNode();
    if (!descriptor) return std::nullopt;
    return CollectionsOf(*descriptor);
  }

  std::optional<std::string> Location() override {
    const std::optional<NodeInfo> info = ReadNodeInfoAt(roots_, nodeName_);
    return info ? info->location : std::nullopt;
  }

  ErrorCode SetFeature(std::span<const std::uint8_t> report) override {
    // The length becomes part of the ioctl number, so one above 16383 would spill into the
    // neighbouring bits and form another request.
    if (report.empty() || report.size() > kMaxReportLength) return error::kInvalidParameter;
    // The request is marked read-write, so the buffer may be written back.
    std::vector<std::uint8_t> buffer(report.begin(), report.end());
    const int result = ::ioctl(fd_, HIDIOCSFEATURE(buffer.size()), buffer.data());
    return Judge(result, buffer.size(), Transfer::kSet);
  }

  ErrorCode GetFeature(std::span<std::uint8_t> report) override {
    if (report.empty() || report.size() > kMaxReportLength) return error::kInvalidParameter;
    // The buffer is input as well as output: hidraw reads the report number from its first byte,
    // so the caller must set that byte before the call.
    const int result = ::ioctl(fd_, HIDIOCGFEATURE(report.size()), report.data());
    return Judge(result, report.size(), Transfer::kGet);
  }

 private:
  static ErrorCode Judge(int result, std::size_t length, Transfer transfer) {
    // errno still belongs to the ioctl only because both callers come here directly after it; a
    // system call in between could replace it. The sign is tested before the cast below, which
    // would turn -1 into a huge length.
    if (result < 0) return MapTransferErrno(errno, transfer);
    if (static_cast<std::size_t>(result) != length) return ShortTransferError(transfer);
    return error::kSuccess;
  }

  std::optional<std::vector<std::uint8_t>> DescriptorFromNode() const {
    int size = 0;
    // The bound keeps the copy at the end of this method within the struct's fixed value array.
    if (::ioctl(fd_, HIDIOCGRDESCSIZE, &size) < 0 || size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) return std::nullopt;
    auto descriptor = std::make_unique<hidraw_report_descriptor>();
    // The size has to be set before the request, because the kernel reads it from the struct to
    // learn how many bytes to copy.
    descriptor->size = static_cast<std::uint32_t>(size);
    if (::ioctl(fd_, HIDIOCGRDESC, descriptor.get()) < 0) return std::nullopt;
    return std::vector<std::uint8_t>(descriptor->value, descriptor->value + size);
  }

  const HidrawRoots roots_;
  const std::string nodeName_;
  const int fd_;
};

}  // namespace

HidrawPlatform::HidrawPlatform(HidrawRoots roots) : roots_(std::move(roots)) {}

std::vector<std::string> HidrawPlatform::NodeNames() const {
  std::vector<std::pair<unsigned, std::string>> nodes;
  std::error_code ec;
  // With the error_code forms a missing class directory gives an empty list instead of an
  // exception, and an error midway ends the loop with the names found so far.
  for (fs::directory_iterator it(roots_.sysfs / "class" / "hidraw", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= kNodePrefix.size() || name.compare(0, kNodePrefix.size(), kNodePrefix) != 0) continue;
    unsigned number = 0;
    const char* digits = name.data() + kNodePrefix.size();
    const auto [last, parsed] = std::from_chars(digits, name.data() + name.size(), number);
    // The rest of the name must be a number that fits: "hidraw3x" is skipped, and so is a number
    // too large for unsigned.
    if (parsed != std::errc() || last != name.data() + name.size()) continue;
    nodes.emplace_back(number, name);
  }
  // The pairs sort by number first, so hidraw2 comes before hidraw10, which sorting by name would
  // reverse.
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::string> names;
  for (auto& node : nodes) names.push_back(std::move(node.second));
  return names;
}

std::vector<std::string> HidrawPlatform::Enumerate() {
  std::vector<std::string> paths;
  for (const std::string& name : NodeNames()) paths.push_back((roots_.dev / name).string());
  return paths;
}

std::unique_ptr<HidInterface> HidrawPlatform::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The last component of path is the name looked up in sysfs later, so path must end in the
  // node's own name. From here the interface owns fd.
  return std::make_unique<HidrawInterface>(roots_, fs::path(path).filename().string(), fd);
}

std::optional<NodeInfo> HidrawPlatform::ReadNodeInfo(const std::string& nodeName) const {
  return ReadNodeInfoAt(roots_, nodeName);
}

std::vector<InaccessibleNode> HidrawPlatform::FindInaccessibleNodes(const SoughtNodes& sought) const {
  const std::vector<std::uint16_t>& productIds = sought.productIds;
  std::vector<InaccessibleNode> found;
  for (const std::string& name : NodeNames()) {
    const std::optional<NodeInfo> info = ReadNodeInfoAt(roots_, name);
    if (!info || info->attributes.vendorId != sought.vendorId ||
        std::find(productIds.begin(), productIds.end(), info->attributes.productId) == productIds.end()) {
      continue;
    }
    if (info->reportDescriptor) {
      const std::optional<std::vector<HidUsage>> collections = CollectionsOf(*info->reportDescriptor);
      // Only a descriptor that was read and accepted can rule a node out. One that is absent or
      // rejected leaves the node in, since its collections are unknown.
      if (collections && std::find(collections->begin(), collections->end(), sought.collection) == collections->end()) {
        continue;
      }
    }
    const std::string path = (roots_.dev / name).string();
    // Opens the node just as Open does, so the answer covers whatever the kernel checks, not only
    // the file mode. A node that opens is closed again at once.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Kept before any later call can overwrite errno; it means something only when fd is negative.
    const int openError = errno;
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    // Other errors, such as ENOENT for a node that vanished after it was listed, are not about
    // permission and are left out.
    if (openError == EACCES || openError == EPERM) found.push_back({path, info->attributes, info->location, openError});
  }
  return found;
}

}  // namespace quelvar::hidraw
