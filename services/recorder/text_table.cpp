/*
 * Prints a header and rows as left-aligned text columns, padding every column but the last to its
 * widest cell.
 */
#include "services/recorder/text_table.h"

#include <algorithm>

namespace qvl::rec {
namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "°C" is three bytes but two
// characters.
size_t characters(const std::string &text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

} // namespace

void writeTable(std::FILE *out, const std::vector<std::string> &header,
                const std::vector<std::vector<std::string>> &rows) {
  auto cell = [](const std::vector<std::string> &row, size_t i) -> std::string {
    // A cell missing from a short row, or empty, prints as "-". Cells beyond the header's count
    // are never printed.
    return i < row.size() && !row[i].empty() ? row[i] : "-";
  };
  std::vector<size_t> width(header.size());
  for (size_t i = 0; i < header.size(); ++i) {
    width[i] = characters(header[i]);
    for (const auto &row : rows)
      width[i] = std::max(width[i], characters(cell(row, i)));
  }
  auto line = [&](const std::vector<std::string> &row, bool isHeader) {
    std::string text;
    for (size_t i = 0; i < header.size(); ++i) {
      std::string c = isHeader ? header[i] : cell(row, i);
      text += c;
      // Width minus the cell's length plus two: in a column of width 5, the cell "ab" is followed
      // by five spaces.
      if (i + 1 < header.size())
        text.append(width[i] - characters(c) + 2, ' ');
    }
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), out);
  };
  line(header, true);
  for (const auto &row : rows)
    line(row, false);
}

} // namespace qvl::rec
