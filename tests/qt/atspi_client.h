// A client of the accessibility bus (AT-SPI), as a screen reader is one: it
// turns assistive technology on for the session, reads the accessible tree of
// a running program, presses controls through their actions and records the
// events the program sends.
//
// Everything runs on the thread that made the client: Pump and WaitFor serve
// the bus there.
#pragma once

#include <atspi/atspi.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quelvar::test {

// One object of the accessible tree.
class Accessible {
 public:
  // Takes over a reference.
  explicit Accessible(AtspiAccessible* object);

  std::string Name() const;
  AtspiRole Role() const;
  std::string RoleName() const;
  bool Has(AtspiStateType state) const;
  std::vector<Accessible> Children() const;
  // The targets of this object's relations of one type.
  std::vector<Accessible> RelationTargets(AtspiRelationType type) const;
  // The action names, in order, and a press of one by name.
  std::vector<std::string> Actions() const;
  bool DoAction(const std::string& name) const;
  // The whole text of a text object (nullopt: no text interface).
  std::optional<std::string> Text() const;
  struct Value {
    double minimum = 0;
    double current = 0;
    double maximum = 0;
  };
  std::optional<Value> NumericValue() const;
  pid_t ProcessId() const;

  // The first object below this one (depth first) with this role and name.
  std::optional<Accessible> Find(AtspiRole role, const std::string& name) const;
  // The tree below this one, one object a line: role, name, states.
  std::string Dump(int depth = 0) const;

  AtspiAccessible* Raw() const { return object_.get(); }

 private:
  std::shared_ptr<AtspiAccessible> object_;
};

// An event as a screen reader receives it.
struct AccessibleEvent {
  std::string type;        // "object:text-changed:insert", ...
  AtspiRole sourceRole = ATSPI_ROLE_INVALID;
  std::string sourceName;
  int detail1 = 0;
  std::string text;        // a string payload (the inserted text), if any
  double number = 0;       // a value's new value, read as the event came
};

class AtspiClient {
 public:
  // Connects to the session's accessibility bus and says that a screen reader
  // runs (as Orca does), so that programs started after it offer their tree.
  AtspiClient();
  ~AtspiClient();
  AtspiClient(const AtspiClient&) = delete;
  AtspiClient& operator=(const AtspiClient&) = delete;

  // Whether the client could connect and turn assistive technology on, and
  // if not, why.
  bool Ready() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // The application of a process, once it shows on the bus.
  std::optional<Accessible> ApplicationOf(pid_t pid, std::chrono::seconds timeout);

  // Serves the bus until done() holds or the time is up; whether it holds.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  void Pump();

  // Every event received since the client started, in order.
  const std::vector<AccessibleEvent>& Events() const { return events_; }

 private:
  static void OnEvent(AtspiEvent* event, void* client);

  std::string error_;
  AtspiEventListener* listener_ = nullptr;
  std::vector<AccessibleEvent> events_;
};

}  // namespace quelvar::test
