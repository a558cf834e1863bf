#include "services/alarms/alarm_states.h"

#include <array>
#include <cstdlib>

#include "services/alarms/alarm_states_table.h"

namespace qvl::alarms {
namespace {

constexpr std::array<std::string_view, 5> kStates = {"normal", "unacknowledged", "acknowledged", "returned",
                                                     "shelved"};
constexpr std::array<std::string_view, 6> kEvents = {"trip", "clear", "acknowledge", "shelve", "unshelve", "expire"};

// The table read once: for each state and event, the state after it while the monitor
// is tripped [1] and while it is clear [0]; none where the table has no row.
using Transitions = std::array<std::array<std::array<std::optional<State>, 2>, kEvents.size()>, kStates.size()>;

Transitions readTable() {
  Transitions t{};
  for (const TransitionRow &row : kTransitionRows) {
    auto from = stateNamed(row.from), to = stateNamed(row.to);
    auto event = eventNamed(row.event);
    if (!from || !to || !event)
      std::abort(); // the build checked every name; a row it let through is a fault of the build
    std::string_view condition = row.condition;
    auto &cell = t[static_cast<size_t>(*from)][static_cast<size_t>(*event)];
    if (condition != "clear")
      cell[1] = *to;
    if (condition != "active")
      cell[0] = *to;
  }
  return t;
}

} // namespace

std::string_view stateName(State s) { return kStates[static_cast<size_t>(s)]; }
std::string_view eventName(Event e) { return kEvents[static_cast<size_t>(e)]; }

std::optional<State> stateNamed(std::string_view name) {
  for (size_t i = 0; i < kStates.size(); ++i)
    if (kStates[i] == name)
      return static_cast<State>(i);
  return std::nullopt;
}

std::optional<Event> eventNamed(std::string_view name) {
  for (size_t i = 0; i < kEvents.size(); ++i)
    if (kEvents[i] == name)
      return static_cast<Event>(i);
  return std::nullopt;
}

std::optional<State> next(State state, Event event, bool active) {
  static const Transitions table = readTable();
  return table[static_cast<size_t>(state)][static_cast<size_t>(event)][active ? 1 : 0];
}

} // namespace qvl::alarms
