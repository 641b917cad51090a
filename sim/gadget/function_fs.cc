/*
 * Serves one FunctionFS function's control requests on a thread of its own. Start opens ep0,
 * writes the descriptors and then the strings, and only then starts Run, which polls for events
 * and hands a live SETUP to HandleSetup. HandleSetup gets a plan from the handler, reading the
 * data stage first where the plan needs it, and Execute turns the plan into ep0 calls. Once the
 * thread runs, fd_ belongs to it until the destructor has set stop_ and joined it.
 */
#include "sim/gadget/function_fs.h"

#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <algorithm>

#include "sim/gadget/usb_descriptors.h"

namespace quelvar::gadget {
namespace {

// The host gives up on a control request after 5 s (USB_CTRL_GET_TIMEOUT);
// a silent request is left alone a little longer than that.
constexpr auto kSilence = std::chrono::milliseconds(5500);

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  char byte[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    if (!text.empty()) text += ' ';
    text += byte;
  }
  return text;
}

std::string Describe(const SetupPacket& setup) {
  char text[96];
  std::snprintf(text, sizeof text, "request %02x/%02x value 0x%04x index %u length %u", setup.requestType,
                setup.request, setup.value, setup.index, setup.length);
  return text;
}

// A short write counts as a failure: FunctionFS parses each blob from a single write, so the rest
// could not follow in a second one.
bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

FunctionFsEndpoint0::FunctionFsEndpoint0(std::string mountDir, std::vector<std::uint8_t> descriptors,
                                         ControlRequests& handler, std::function<void()> leave,
                                         std::function<void(const std::string&)> log,
                                         std::uint16_t interfaceBase)
    : mountDir_(std::move(mountDir)),
      descriptors_(std::move(descriptors)),
      handler_(handler),
      leave_(std::move(leave)),
      log_(std::move(log)),
      interfaceBase_(interfaceBase) {}

// The order matters: the thread is joined before fd_ is closed, or Run could poll a closed
// descriptor, or one the process has since reused for another file. After a failed Start there is
// no thread to join, but fd_ may still be open.
FunctionFsEndpoint0::~FunctionFsEndpoint0() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string FunctionFsEndpoint0::Start() {
  const std::string path = mountDir_ + "/ep0";
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return "cannot open " + path + ": " + std::strerror(errno);
  // FunctionFS takes descriptors first and strings second, and gives out events only after both.
  // On an error fd_ stays open until the destructor.
  if (!WriteAll(fd_, descriptors_)) return "descriptors refused by " + path + ": " + std::strerror(errno);
  if (!WriteAll(fd_, FunctionFsStrings())) return "strings refused by " + path + ": " + std::strerror(errno);
  thread_ = std::thread([this] { Run(); });
  return {};
}

void FunctionFsEndpoint0::Run() {
  usb_functionfs_event events[4];
  while (!stop_) {
    pollfd watch{fd_, POLLIN, 0};
    // The 100 ms timeout lets an idle loop notice stop_. A timeout and a failed poll are treated
    // alike: go round again.
    const int ready = ::poll(&watch, 1, 100);
    if (ready <= 0) continue;
    const ssize_t got = ::read(fd_, events, sizeof events);
    if (got < 0) {
      // EIDRM: the SETUP the last read returned was dropped (the host gave up);
      // EL2HLT: this read stalled a SETUP left unanswered on purpose.
      if (errno != EIDRM && errno != EL2HLT && errno != EINTR && errno != EAGAIN) {
        log_(std::string("ep0 read failed: ") + std::strerror(errno));
        // A lasting error would make poll return at once each time; the pause keeps the loop from
        // spinning and flooding the log.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    const std::size_t count = static_cast<std::size_t>(got) / sizeof events[0];
    for (std::size_t i = 0; i < count; ++i) {
      // Only the last event of a read can be a live SETUP.
      if (events[i].type == FUNCTIONFS_SETUP && i + 1 == count) {
        const usb_ctrlrequest& raw = events[i].u.setup;
        std::uint16_t index = le16toh(raw.wIndex);
        // Only requests to an interface carry an interface number in wIndex, so others pass
        // unchanged. With interfaceBase_ 2, a request for the function's interface 0 reaches the
        // handler as index 2.
        if ((raw.bRequestType & USB_RECIP_MASK) == USB_RECIP_INTERFACE) index += interfaceBase_;
        HandleSetup({raw.bRequestType, raw.bRequest, le16toh(raw.wValue), index, le16toh(raw.wLength)});
      }
    }
  }
}

// An OUT request may need two plans: kReceive from Begin means the handler must see the data
// before it can decide, and Received then gives the plan that is executed.
void FunctionFsEndpoint0::HandleSetup(const SetupPacket& setup) {
  Plan plan = handler_.Begin(setup);
  if (plan.kind != Plan::Kind::kReceive) {
    Execute(setup, plan);
    handler_.Finished();
    return;
  }
  std::vector<std::uint8_t> data(setup.length);
  const ssize_t got = ::read(fd_, data.data(), data.size());
  if (got < 0) {
    log_(Describe(setup) + ": data stage failed: " + std::strerror(errno));
    return;
  }
  // The host may send less than wLength announced; the handler gets just the bytes that arrived.
  data.resize(static_cast<std::size_t>(got));
  if (data.size() <= 64) log_("set report " + Hex(data));
  Execute(setup, handler_.Received(setup, data));
  handler_.Finished();
}

void FunctionFsEndpoint0::Stall(const SetupPacket& setup) {
  // A call in the direction opposite to the data stage stalls the request.
  const bool in = (setup.requestType & 0x80) != 0;
  const ssize_t result = in ? ::read(fd_, nullptr, 0) : ::write(fd_, nullptr, 0);
  // EL2HLT is how the kernel reports that the stall took place, so here it means success.
  if (result < 0 && errno != EL2HLT) log_(Describe(setup) + ": stall: " + std::strerror(errno));
}

void FunctionFsEndpoint0::Execute(const SetupPacket& setup, const Plan& plan) {
  switch (plan.kind) {
    case Plan::Kind::kSend: {
      // A reply must not exceed what the host asked for: 64 bytes planned for a request of length
      // 18 go out as 18. A shorter reply is sent as it is.
      const std::size_t length = std::min<std::size_t>(plan.data.size(), setup.length);
      if (::write(fd_, plan.data.data(), length) < 0) {
        log_(Describe(setup) + ": reply failed: " + std::strerror(errno));
      }
      return;
    }
    case Plan::Kind::kAccept:
      // Only a request without data needs this acknowledgement; for one with data, the read in
      // HandleSetup has already completed the transfer.
      if (setup.length == 0 && ::read(fd_, nullptr, 0) < 0) {
        log_(Describe(setup) + ": acknowledge failed: " + std::strerror(errno));
      }
      return;
    // HandleSetup diverts a kReceive from Begin, so this case is reached only when Received asks
    // for data again; the request is then stalled.
    case Plan::Kind::kReceive:  // handled by HandleSetup
    case Plan::Kind::kStall:
      log_(Describe(setup) + ": stalled");
      Stall(setup);
      return;
    case Plan::Kind::kSilence: {
      log_(Describe(setup) + ": no answer");
      const auto until = std::chrono::steady_clock::now() + kSilence;
      // Sleeping in 20 ms steps lets the destructor cut the silence short. No other ep0 event is
      // read meanwhile.
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return;
    }
    case Plan::Kind::kLeave:
      log_(Describe(setup) + ": the mouse leaves the bus");
      // This runs on the ep0 thread, so leave_ must not destroy this object: the destructor would
      // wait for the very thread it runs on.
      leave_();
      return;
  }
}

}  // namespace quelvar::gadget
