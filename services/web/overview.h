// Every device of QVL.INI at a glance: whether it answers, how many of its channels are
// stale, how many of its alarms are in each state, and whether the router is there at
// all. Asking for it keeps every readable, enabled channel of each device polled for a
// while, so that its stale count means what it says.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvl::alarms {
class AlarmBook;
}

namespace qvl::web {

class Poller;
class Catalog;

// {"time", "router", "devices": [{"device", "online", "error", "channels", "watched",
// "stale", "alarms": {"unacknowledged", "acknowledged", "returned", "shelved"}}]}.
// online is null until the device's first exchange; book may be null (no alarm counts).
nlohmann::json overviewJson(const std::vector<int16_t> &devices, const std::function<Poller *(int16_t)> &poller,
                            Catalog &catalog, alarms::AlarmBook *book);

} // namespace qvl::web
