// The summary line of one goal, the same in every benchmark program:
//   ratio: NAME VALUE goal OP TARGET met|missed
// op is "<=", "<" or ">=". bench/run.sh gathers these lines into the closing summary.
#pragma once

#include <cstdio>
#include <string>

namespace qvl::bench {

inline std::string goalLine(const std::string &name, double value, const std::string &op, double target) {
  bool met = op == "<=" ? value <= target : op == "<" ? value < target : value >= target;
  char number[32];
  std::snprintf(number, sizeof number, value >= 100 ? "%.0f" : "%.3g", value);
  char line[256];
  std::snprintf(line, sizeof line, "ratio: %s %s goal %s %g %s", name.c_str(), number, op.c_str(), target,
                met ? "met" : "missed");
  return line;
}

} // namespace qvl::bench
