// The states of an alarm and what moves it between them. The transitions are one table,
// python/qvl/alarm_states.tsv, built into the services and read by the Python package,
// so that every client moves an alarm the same way.
#pragma once

#include <optional>
#include <string_view>

namespace qvl::alarms {

enum class State { kNormal, kUnacknowledged, kAcknowledged, kReturned, kShelved };
// trip/clear: the device's monitor; acknowledge/shelve/unshelve: a person; expire: the
// shelving's time is up.
enum class Event { kTrip, kClear, kAcknowledge, kShelve, kUnshelve, kExpire };

// The names used in the table, the database, the API and payloads: "normal",
// "unacknowledged", "acknowledged", "returned", "shelved"; "trip", "clear",
// "acknowledge", "shelve", "unshelve", "expire".
std::string_view stateName(State s);
std::string_view eventName(Event e);
std::optional<State> stateNamed(std::string_view name);
std::optional<Event> eventNamed(std::string_view name);

// The state after event, given whether the monitor is tripped once it happened;
// nullopt when the table has no row for it (the event changes nothing).
std::optional<State> next(State state, Event event, bool active);

} // namespace qvl::alarms
