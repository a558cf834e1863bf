/*
 * Prints one table row per channel chosen by the filter. selectSeries gives the series, forEachRow
 * feeds each recorded row into the Figures at its series index, and the columns are then padded to
 * their widest cell.
 */
#include "services/recorder/stats.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "services/recorder/selection.h"

namespace qvl::rec {

namespace {

struct Figures {
  uint64_t samples = 0, failed = 0, missed = 0, numbers = 0;
  // min and max start at the infinities so the first value replaces both. They are printed only
  // when numbers > 0.
  double min = INFINITY, max = -INFINITY, sum = 0;
  std::string last;
  int64_t lastMs = 0;
  std::optional<bool> stale; // the mark of the channel's newest row
};

// Prints six significant digits: 1234567 becomes 1.23457e+06, and 0.5 stays 0.5.
std::string fixed(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", v);
  return buffer;
}

} // namespace

bool writeStats(RecordReader &db, const Filter &filter, std::FILE *out, std::string &error) {
  std::vector<SeriesInfo> series;
  if (!selectSeries(db, filter, series, error))
    return false;
  std::vector<Figures> figures(series.size());
  bool ok = forEachRow(db, filter, series, [&](const Row &r) {
    Figures &f = figures[r.series];
    ++f.samples;
    // samples counts missed and failed rows too, and each row overwrites stale, so the last row
    // fed gives the mark.
    f.stale = r.stale;
    if (r.missed()) {
      ++f.missed;
      return;
    }
    if (!r.ok()) {
      ++f.failed;
      return;
    }
    if (r.value) {
      ++f.numbers;
      f.min = std::min(f.min, *r.value);
      f.max = std::max(f.max, *r.value);
      f.sum += *r.value;
      f.last = fixed(*r.value);
    } else {
      f.last = r.text;
    }
    // The alarm text follows the value in the last cell.
    f.last += r.alarm;
    f.lastMs = r.wallMs;
  }, error);
  if (!ok)
    return false;
  std::vector<std::vector<std::string>> table{{"channel", "unit", "samples", "failed", "missed", "min", "max", "mean", "last", "at", "stale"}};
  for (size_t i = 0; i < series.size(); ++i) {
    const Figures &f = figures[i];
    bool n = f.numbers > 0;
    table.push_back({series[i].label(), series[i].unit, std::to_string(f.samples), std::to_string(f.failed),
                     std::to_string(f.missed),
                     n ? fixed(f.min) : "-", n ? fixed(f.max) : "-", n ? fixed(f.sum / f.numbers) : "-",
                     f.last.empty() ? "-" : f.last, f.lastMs ? formatTime(f.lastMs) : "-",
                     f.stale ? (*f.stale ? "yes" : "no") : "-"});
  }
  std::vector<size_t> width(table[0].size(), 0);
  for (const auto &line : table)
    for (size_t c = 0; c < line.size(); ++c)
      width[c] = std::max(width[c], line[c].size());
  for (const auto &line : table) {
    std::string text;
    for (size_t c = 0; c < line.size(); ++c) {
      std::string cell = line[c];
      // Every column but the last gets its width plus two spaces, so lines end without padding.
      if (c + 1 < line.size())
        cell.resize(width[c] + 2, ' ');
      text += cell;
    }
    std::fprintf(out, "%s\n", text.c_str());
  }
  return std::fflush(out) == 0;
}

} // namespace qvl::rec
