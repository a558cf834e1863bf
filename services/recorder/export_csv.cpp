/*
 * Exports a recording as CSV in one of two forms. The long form prints each row with all its
 * fields as it comes from forEachRow. The wide form builds one line per sampling time, collecting
 * each channel's cell by its series index and printing the line when the time changes. Both return
 * false if selecting the series or reading the rows fails, or if the final flush fails.
 */
#include "services/recorder/export_csv.h"

#include "services/recorder/selection.h"

namespace qvl::rec {

namespace {

std::string number(double v) {
  char buffer[32];
  // %.10g keeps up to ten significant digits: one third prints as 0.3333333333.
  std::snprintf(buffer, sizeof buffer, "%.10g", v);
  return buffer;
}

std::string cell(const Row &r) {
  if (!r.ok())
    return "";
  return r.value ? number(*r.value) : csvField(r.text);
}

} // namespace

std::string csvField(const std::string &text) {
  // Text without a comma, quote or line break passes through unchanged. Otherwise it is wrapped in
  // quotes with each quote doubled, so a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos)
    return text;
  std::string out = "\"";
  for (char c : text)
    out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

bool writeCsv(RecordReader &db, const Filter &filter, bool longForm, std::FILE *out, std::string &error) {
  std::vector<SeriesInfo> series;
  if (!selectSeries(db, filter, series, error))
    return false;
  if (longForm) {
    std::fputs("time,device,channel,name,unit,value,text,alarm,outcome,source,good,stale\n", out);
    return forEachRow(db, filter, series, [&](const Row &r) {
      const SeriesInfo &s = series[r.series];
      std::string line = formatTime(r.wallMs) + "," + std::to_string(s.device) + "," + csvField(s.number) + "," +
                         csvField(s.name) + "," + csvField(s.unit) + "," + (r.value ? number(*r.value) : "") + "," +
                         csvField(r.text) + "," + csvField(r.alarm) + "," + std::to_string(r.outcome) + "," +
                         r.source + "," + (r.goodMs ? formatTime(*r.goodMs) : "") + "," +
                         (r.stale ? (*r.stale ? "1" : "0") : "") + "\n";
      std::fputs(line.c_str(), out);
    }, error) && std::fflush(out) == 0;
  }
  std::string header = "time";
  for (const SeriesInfo &s : series)
    header += "," + csvField(s.label() + (s.unit.empty() ? "" : " [" + s.unit + "]"));
  std::fputs((header + "\n").c_str(), out);
  int64_t current = 0;
  bool open = false;
  std::vector<std::string> cells(series.size());
  auto emit = [&] {
    std::string line = formatTime(current);
    for (std::string &c : cells) {
      line += "," + c;
      c.clear();
    }
    std::fputs((line + "\n").c_str(), out);
  };
  // Rows share a line only when rows with the same time arrive one after another. A new time
  // prints the previous line, and emit clears the cells, so a channel without a sample at the next
  // time leaves its cell empty.
  bool ok = forEachRow(db, filter, series, [&](const Row &r) {
    if (open && r.wallMs != current)
      emit();
    current = r.wallMs;
    open = true;
    cells[r.series] = cell(r);
  }, error);
  if (open)
    emit();
  return ok && std::fflush(out) == 0;
}

} // namespace qvl::rec
