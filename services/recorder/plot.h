// Time-series plots of a recording drawn by gnuplot (PNG or SVG): one line per channel,
// the axis labelled with the channels' units (a second unit on the right-hand axis),
// alarm marks as red triangles, and a gap in a line where reads failed.
#pragma once

#include <string>

#include "services/recorder/records.h"

namespace qvl::rec {

enum class PlotFormat { kPng, kSvg };

// The gnuplot script for the rows; empty with an error when nothing can be drawn.
std::string plotScript(RecordReader &db, const Filter &filter, PlotFormat format, const std::string &output,
                       std::string &error);
inline std::string plotScript(sqlite3 *db, const Filter &filter, PlotFormat format, const std::string &output,
                              std::string &error) {
  SqliteReader reader(db);
  return plotScript(reader, filter, format, output, error);
}

// Runs gnuplot (from PATH, no shell) on the script; false with a message on failure.
bool runGnuplot(const std::string &script, std::string &error);

// A text as a gnuplot single-quoted string: nothing in it is interpreted.
std::string gnuplotQuoted(const std::string &text);

} // namespace qvl::rec
