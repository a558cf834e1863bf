// Rows of text in aligned columns, as qvlrec prints the audit trail and the alarm journal.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qvl::rec {

// The header and the rows, each column as wide as its widest cell (in characters, UTF-8
// counted as such) and two spaces apart; the last column is not padded. An empty cell
// is shown as "-".
void writeTable(std::FILE *out, const std::vector<std::string> &header,
                const std::vector<std::vector<std::string>> &rows);

} // namespace qvl::rec
