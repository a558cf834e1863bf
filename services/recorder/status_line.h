// The live status line on a terminal: elapsed time, samples, rate, failures by code and
// the last values, or with a set duration a progress bar in front. Nothing when
// standard error is not a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "services/recorder/sampler.h"
#include "services/recorder/store.h"

namespace qvl::rec {

// The text of the line, cut to width columns.
std::string statusText(const Counters &counters, int64_t elapsedMs, std::optional<uint64_t> forMs,
                       const WriterStatus &writer, size_t width);

class StatusLine {
public:
  StatusLine(); // looks at standard error
  bool enabled() const { return enabled_; }
  void show(const std::string &text);
  void end(); // leaves the last line standing
private:
  bool enabled_;
  bool shown_ = false;
};

size_t terminalWidth();

} // namespace qvl::rec
