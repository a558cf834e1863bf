// Per channel: samples, failed reads, minimum, maximum, mean and the last value.
#pragma once

#include <cstdio>
#include <string>

#include "services/recorder/records.h"

namespace qvl::rec {

bool writeStats(sqlite3 *db, const Filter &filter, std::FILE *out, std::string &error);

} // namespace qvl::rec
