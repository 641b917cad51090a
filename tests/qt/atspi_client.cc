/*
 * Wraps libatspi's C calls in value types and records bus events for callers that poll. Accessible
 * turns each call into a plain result, freeing the strings, errors and references it is handed; a
 * failed call shows up as an empty or default value, not as an error. AtspiClient's constructor
 * enables the bus, then starts libatspi, then registers OnEvent. Events are delivered as the
 * default main context runs, which Pump and WaitFor do, so a caller has to go through one of them
 * before reading Events().
 */
#include "tests/qt/atspi_client.h"

#include <gio/gio.h>

#include <sstream>
#include <thread>
#include <utility>

namespace quelvar::test {
namespace {

using Clock = std::chrono::steady_clock;

// A string AT-SPI hands over, freed here.
std::string Take(gchar* text) {
  // A failed call hands over null, and building a std::string from null is undefined, so null
  // becomes the empty string.
  if (text == nullptr) return {};
  std::string out(text);
  g_free(text);
  return out;
}

// Takes the pointer by reference so that it is null again afterwards: GLib wants an empty error
// location for each call, and the methods below reuse one variable for several calls.
void Forget(GError*& error) {
  if (error != nullptr) g_error_free(error);
  error = nullptr;
}

// What an AT-SPI call failed with, or empty.
std::string Failure(GError* error) {
  // The message is copied before the error that owns it is freed. The caller's own pointer is left
  // dangling, so callers return right after this.
  std::string message = error != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  return message;
}

// The events a screen reader follows in a window like this one.
constexpr const char* kEventTypes[] = {
    "object:text-changed",
    "object:state-changed",
    "object:property-change:accessible-value",
    "object:property-change:accessible-name",
    "object:value-changed",
};

}  // namespace

// Copies of an Accessible share this one reference, which is dropped with the last copy. A
// shared_ptr runs its deleter even for a null pointer when it was built from one, hence the check.
Accessible::Accessible(AtspiAccessible* object) : object_(object, [](AtspiAccessible* o) {
  if (o != nullptr) g_object_unref(o);
}) {}

std::string Accessible::Name() const {
  GError* error = nullptr;
  std::string name = Take(atspi_accessible_get_name(Raw(), &error));
  Forget(error);
  return name;
}

AtspiRole Accessible::Role() const {
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(Raw(), &error);
  Forget(error);
  return role;
}

std::string Accessible::RoleName() const {
  GError* error = nullptr;
  std::string name = Take(atspi_accessible_get_role_name(Raw(), &error));
  Forget(error);
  return name;
}

bool Accessible::Has(AtspiStateType state) const {
  AtspiStateSet* states = atspi_accessible_get_state_set(Raw());
  if (states == nullptr) return false;
  const bool has = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return has;
}

std::vector<Accessible> Accessible::Children() const {
  std::vector<Accessible> children;
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(Raw(), &error);
  Forget(error);
  // A count of zero or below, as after a failure, gives an empty list. A child that can't be
  // fetched is skipped, so positions in the result may differ from the indexes on the bus.
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(Raw(), i, &error);
    Forget(error);
    if (child != nullptr) children.emplace_back(child);
  }
  return children;
}

std::vector<Accessible> Accessible::RelationTargets(AtspiRelationType type) const {
  std::vector<Accessible> targets;
  GError* error = nullptr;
  GArray* relations = atspi_accessible_get_relation_set(Raw(), &error);
  Forget(error);
  if (relations == nullptr) return targets;
  for (guint i = 0; i < relations->len; ++i) {
    AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
    if (atspi_relation_get_relation_type(relation) == type) {
      for (gint t = 0; t < atspi_relation_get_n_targets(relation); ++t) {
        // The target comes with a reference of its own, which the new Accessible takes over.
        targets.emplace_back(atspi_relation_get_target(relation, t));
      }
    }
    g_object_unref(relation);
  }
  // Frees the array's storage but not the objects it pointed to, which is why each relation is
  // released in the loop.
  g_array_free(relations, TRUE);
  return targets;
}

std::vector<std::string> Accessible::Actions() const {
  std::vector<std::string> names;
  AtspiAction* action = atspi_accessible_get_action_iface(Raw());
  if (action == nullptr) return names;
  GError* error = nullptr;
  const gint count = atspi_action_get_n_actions(action, &error);
  Forget(error);
  for (gint i = 0; i < count; ++i) {
    names.push_back(Take(atspi_action_get_action_name(action, i, &error)));
    Forget(error);
  }
  g_object_unref(action);
  return names;
}

bool Accessible::DoAction(const std::string& name) const {
  // Actions() keeps a place for a name it could not read, as an empty string, so index i here is
  // still the action's index on the bus. If two actions share the name and the first one fails,
  // the second is tried.
  const std::vector<std::string> names = Actions();
  AtspiAction* action = atspi_accessible_get_action_iface(Raw());
  if (action == nullptr) return false;
  bool done = false;
  for (std::size_t i = 0; i < names.size() && !done; ++i) {
    if (names[i] != name) continue;
    GError* error = nullptr;
    done = atspi_action_do_action(action, static_cast<gint>(i), &error);
    Forget(error);
  }
  g_object_unref(action);
  return done;
}

std::optional<std::string> Accessible::Text() const {
  AtspiText* text = atspi_accessible_get_text_iface(Raw());
  if (text == nullptr) return std::nullopt;
  GError* error = nullptr;
  // From offset 0 to -1, which stands for the end of the text. A failed read gives an empty
  // string, while nullopt is kept for objects with no text interface.
  std::string content = Take(atspi_text_get_text(text, 0, -1, &error));
  Forget(error);
  g_object_unref(text);
  return content;
}

std::optional<Accessible::Value> Accessible::NumericValue() const {
  AtspiValue* value = atspi_accessible_get_value_iface(Raw());
  if (value == nullptr) return std::nullopt;
  GError* error = nullptr;
  Value out;
  out.minimum = atspi_value_get_minimum_value(value, &error);
  Forget(error);
  out.current = atspi_value_get_current_value(value, &error);
  Forget(error);
  out.maximum = atspi_value_get_maximum_value(value, &error);
  Forget(error);
  g_object_unref(value);
  return out;
}

pid_t Accessible::ProcessId() const {
  GError* error = nullptr;
  const guint pid = atspi_accessible_get_process_id(Raw(), &error);
  Forget(error);
  return static_cast<pid_t>(pid);
}

// Tests a child before going into its subtree, and finishes that subtree before the next sibling.
// The object itself is not tested. The tree is read anew on each call, so a control that appeared
// since the last one can be found.
std::optional<Accessible> Accessible::Find(AtspiRole role, const std::string& name) const {
  for (const Accessible& child : Children()) {
    if (child.Role() == role && child.Name() == name) return child;
    if (std::optional<Accessible> below = child.Find(role, name)) return below;
  }
  return std::nullopt;
}

std::string Accessible::Dump(int depth) const {
  std::ostringstream out;
  // Two spaces for each level: an object at depth 3 is indented by 6.
  out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << RoleName() << " \"" << Name() << "\"";
  for (const auto& [state, label] : {std::pair{ATSPI_STATE_FOCUSABLE, "focusable"},
                                     std::pair{ATSPI_STATE_FOCUSED, "focused"},
                                     std::pair{ATSPI_STATE_IS_DEFAULT, "default"},
                                     std::pair{ATSPI_STATE_SENSITIVE, "sensitive"},
                                     std::pair{ATSPI_STATE_EDITABLE, "editable"}}) {
    if (Has(state)) out << " " << label;
  }
  if (const std::optional<Value> value = NumericValue()) {
    out << " value " << value->current << " of " << value->minimum << ".." << value->maximum;
  }
  for (const Accessible& label : RelationTargets(ATSPI_RELATION_LABELLED_BY)) {
    out << " labelled-by \"" << label.Name() << "\"";
  }
  const std::vector<std::string> actions = Actions();
  for (const std::string& action : actions) out << " [" << action << "]";
  out << "\n";
  for (const Accessible& child : Children()) out << child.Dump(depth + 1);
  return out.str();
}

AtspiClient::AtspiClient() {
  // The accessibility bus starts on demand; a screen reader says it runs
  // through the bus launcher's status, which programs watch.
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (session == nullptr) {
    error_ = "no session bus: " + Failure(error);
    return;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "ScreenReaderEnabled", g_variant_new_boolean(TRUE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  // Gives up only this reference to the shared session connection; the reply is held separately
  // and checked next.
  g_object_unref(session);
  if (reply == nullptr) {
    error_ = "the accessibility bus did not start: " + Failure(error);
    return;
  }
  g_variant_unref(reply);

  // libatspi returns 0 when it starts and 1 when it was already running, as for a second client in
  // the same process. Only higher values are failures.
  if (atspi_init() > 1) {
    error_ = "atspi_init failed";
    return;
  }
  // The listener keeps this object's address as its callback data, so the client must stay where
  // it is while registered; its copy operations are deleted.
  listener_ = atspi_event_listener_new(&AtspiClient::OnEvent, this, nullptr);
  for (const char* type : kEventTypes) {
    if (!atspi_event_listener_register(listener_, type, &error)) {
      error_ = std::string("cannot listen to ") + type + ": " + Failure(error);
      return;
    }
  }
}

// Deregisters before the members go, since OnEvent writes to events_ through the stored pointer.
// The listener is null if the constructor gave up before creating it.
AtspiClient::~AtspiClient() {
  if (listener_ != nullptr) {
    for (const char* type : kEventTypes) atspi_event_listener_deregister(listener_, type, nullptr);
    g_object_unref(listener_);
  }
}

void AtspiClient::OnEvent(AtspiEvent* event, void* client) {
  AccessibleEvent recorded;
  recorded.type = event->type != nullptr ? event->type : "";
  recorded.detail1 = event->detail1;
  // The payload's type depends on the event, and a string may only be read from a value that holds
  // one. Otherwise the text stays empty.
  if (G_VALUE_HOLDS_STRING(&event->any_data) && g_value_get_string(&event->any_data) != nullptr) {
    recorded.text = g_value_get_string(&event->any_data);
  }
  if (event->source != nullptr) {
    // Accessible takes over a reference, but the event still owns its own and releases it when
    // freed below, so an extra one is added here. Role and name are asked for now, so they are
    // those at delivery, not at sending.
    const Accessible source(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
    recorded.sourceRole = source.Role();
    recorded.sourceName = source.Name();
    // A value's change comes without the value: read it as the event comes.
    if (recorded.type == "object:property-change:accessible-value") {
      // If the value has moved on before the event is served, the later value is recorded, so two
      // events in a row may carry the same number.
      if (const std::optional<Accessible::Value> value = source.NumericValue()) recorded.number = value->current;
    }
  }
  static_cast<AtspiClient*>(client)->events_.push_back(std::move(recorded));
  // The callback owns the event it receives; what is kept was copied into the record above.
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

void AtspiClient::Pump() {
  // A null context means the default one, and FALSE means don't block: the loop ends once nothing
  // is ready to be served.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool AtspiClient::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Serving the bus comes first so that done() sees the newest events. As done() is tested
    // before the deadline, it is tried at least once even with a timeout of zero, and a condition
    // met late still counts. The wait can overrun by the 20 ms sleep plus the time that serving
    // and done() take.
    Pump();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<Accessible> AtspiClient::ApplicationOf(pid_t pid, std::chrono::seconds timeout) {
  std::optional<Accessible> found;
  WaitFor(
      [&] {
        const Accessible desktop(atspi_get_desktop(0));
        for (const Accessible& application : desktop.Children()) {
          // An application can be on the bus before its window is. Waiting for a first child lets
          // the caller search the tree straight away.
          if (application.ProcessId() == pid && !application.Children().empty()) {
            found = application;
            return true;
          }
        }
        return false;
      },
      timeout);
  // Still empty if the time ran out, so WaitFor's own result isn't needed.
  return found;
}

}  // namespace quelvar::test
