// The device program's entry, shared by serqvl and by programs that add module types
// of their own (the test device).
#pragma once

#include <vector>

#include "device/channels/module_type.h"

namespace qvl::dev {

int serqvlMain(int argc, char **argv, std::vector<ModuleType> extraBuiltIns);

} // namespace qvl::dev
