// Per channel: samples, failed reads, minimum, maximum, mean and the last value.
#pragma once

#include <cstdio>
#include <string>

#include "services/recorder/records.h"

namespace qvl::rec {

bool writeStats(RecordReader &db, const Filter &filter, std::FILE *out, std::string &error);
inline bool writeStats(sqlite3 *db, const Filter &filter, std::FILE *out, std::string &error) {
  SqliteReader reader(db);
  return writeStats(reader, filter, out, error);
}

} // namespace qvl::rec
