// CSV from a recording: one line per sampling time with one column per channel (wide),
// or one line per sample (long). Times are ISO 8601 UTC; a failed read leaves its cell
// empty in the wide form and shows its outcome in the long form.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "services/recorder/records.h"

namespace qvl::rec {

bool writeCsv(RecordReader &db, const Filter &filter, bool longForm, std::FILE *out, std::string &error);
inline bool writeCsv(sqlite3 *db, const Filter &filter, bool longForm, std::FILE *out, std::string &error) {
  SqliteReader reader(db);
  return writeCsv(reader, filter, longForm, out, error);
}

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csvField(const std::string &text);

} // namespace qvl::rec
