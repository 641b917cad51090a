// One FunctionFS instance of the gadget mouse or of a decoy: its ep0 file, the
// descriptors written to it, and the loop that reads ep0's events and runs each SETUP's
// plan (request_handler.h) as FunctionFS wants it:
// - after a SETUP event the next ep0 call is its data stage: write() for an IN
//   request, read() for an OUT one, read(fd, NULL, 0) acknowledges a request
//   without data; a call in the other direction stalls the request;
// - the kernel merges events and drops a SETUP the host gave up on (the next
//   read then fails with EIDRM), so only the last SETUP of a read is live.
// The loop must run before the gadget binds: the host's probe asks for the
// report descriptors at once and a slow answer stalls enumeration.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/gadget/request_handler.h"

namespace quelvar::gadget {

class FunctionFsEndpoint0 {
 public:
  // descriptors: the FunctionFS descriptor blob of the function's interfaces
  // (usb_descriptors.h); leave is called (on the ep0 thread) when a request
  // makes the mouse leave the bus; log receives one line per request worth a
  // look.
  // interfaceBase: the device's number of the function's first interface,
  // added to a request's interface (FunctionFS hands each request with the
  // function's own numbering); 0 where the function has all of them.
  FunctionFsEndpoint0(std::string mountDir, std::vector<std::uint8_t> descriptors, ControlRequests& handler,
                      std::function<void()> leave, std::function<void(const std::string&)> log,
                      std::uint16_t interfaceBase = 0);
  ~FunctionFsEndpoint0();
  FunctionFsEndpoint0(const FunctionFsEndpoint0&) = delete;
  FunctionFsEndpoint0& operator=(const FunctionFsEndpoint0&) = delete;

  // Opens ep0, writes the descriptors and strings, starts the loop. Returns an
  // error text, empty on success.
  std::string Start();

 private:
  void Run();
  void HandleSetup(const SetupPacket& setup);
  void Execute(const SetupPacket& setup, const Plan& plan);
  void Stall(const SetupPacket& setup);

  const std::string mountDir_;
  const std::vector<std::uint8_t> descriptors_;
  ControlRequests& handler_;
  const std::function<void()> leave_;
  const std::function<void(const std::string&)> log_;
  const std::uint16_t interfaceBase_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quelvar::gadget
