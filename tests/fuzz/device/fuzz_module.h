// The module types the interpreter fuzz target runs with, and the invariants it checks
// after every command line.
#pragma once

namespace qvl::dev {
class Device;
}

namespace qvl::fuzz {

void installModules(dev::Device &device);
void checkInvariants(const dev::Device &device);

} // namespace qvl::fuzz
