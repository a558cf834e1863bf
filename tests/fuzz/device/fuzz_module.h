// The module types the interpreter fuzz target runs with, and the invariants it checks
// after every command line.
#pragma once

namespace qvl::dev {
class ChannelDevice;
}

namespace qvl::fuzz {

void installModules(dev::ChannelDevice &device);
// Traps when an invariant does not hold: names sorted and bound to channels, capture
// state idle, and the monitor list consistent (every link passes Check, hold counts
// match the monitors that hold, first watchers and loop slots agree with the list).
void checkInvariants(dev::ChannelDevice &device);

} // namespace qvl::fuzz
