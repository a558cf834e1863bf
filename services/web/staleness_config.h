// The dashboard's stale bounds: `Stale=MS` and `Stale<n>=CHANNEL:MS,...` of the [Web]
// section of QVL.INI (services/common/staleness.h says how a bound is chosen).
#pragma once

#include <optional>
#include <string>

#include "services/common/staleness.h"

namespace qvl::web {

// Of the ini file at path; nullopt, with the key that does not read in error.
std::optional<services::StaleBounds> readWebStaleBounds(const std::string &iniPath, std::string &error);

// Of the QVL.INI a router client finds (QVL_INI, ...). A section that does not read is
// reported on standard error (once a process) and gives the defaults.
services::StaleBounds webStaleBounds();

} // namespace qvl::web
