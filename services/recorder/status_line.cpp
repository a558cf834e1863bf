/*
 * Builds the status text and draws it over itself on standard error. statusText puts together the
 * optional progress bar, elapsed time, count, rate, failures, writer trouble and last values.
 * StatusLine::show draws only on a terminal, and end moves below the final line.
 */
#include "services/recorder/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace qvl::rec {

std::string statusText(const Counters &counters, int64_t elapsedMs, std::optional<uint64_t> forMs,
                       const WriterStatus &writer, size_t width) {
  char buffer[160];
  std::string text;
  if (forMs && *forMs > 0) {
    constexpr int kBar = 20;
    // Example: forMs 60000 at 15000 ms gives part 0.25, five of twenty marks and 25%. part stops
    // at 1 once the time is past the end.
    double part = std::min(1.0, static_cast<double>(elapsedMs) / static_cast<double>(*forMs));
    int filled = static_cast<int>(part * kBar);
    text = "[" + std::string(filled, '#') + std::string(kBar - filled, '.') + "] ";
    std::snprintf(buffer, sizeof buffer, "%3d%% ", static_cast<int>(part * 100));
    text += buffer;
  }
  int64_t s = elapsedMs / 1000;
  double rate = elapsedMs > 0 ? counters.samples * 1000.0 / elapsedMs : 0;
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld  %llu samples  %.1f/s", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60),
                static_cast<unsigned long long>(counters.samples), rate);
  text += buffer;
  if (counters.failures > 0) {
    text += "  failed";
    for (const auto &[code, count] : counters.failuresByCode)
      text += " " + code + "x" + std::to_string(count);
  }
  if (writer.failing)
    text += "  NOT WRITING: " + writer.error + " (" + std::to_string(writer.waiting) + " waiting)";
  if (writer.notKept > 0)
    text += "  NOT KEPT: " + std::to_string(writer.notKept);
  for (const auto &[label, value] : counters.last)
    text += "  " + label + "=" + value;
  if (text.size() > width)
    text.resize(width);
  return text;
}

size_t terminalWidth() {
  winsize ws{};
  // Uses one column less than the terminal so the line never wraps. Falls back to 79 when standard
  // error is not a terminal or has 10 columns or fewer.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10)
    return ws.ws_col - 1;
  return 79;
}

StatusLine::StatusLine() : enabled_(isatty(STDERR_FILENO) == 1) {}

void StatusLine::show(const std::string &text) {
  if (!enabled_)
    return;
  // \r goes back to the start of the line, and ESC[K clears whatever a longer earlier line left.
  std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void StatusLine::end() {
  if (enabled_ && shown_)
    std::fputc('\n', stderr);
  shown_ = false;
}

} // namespace qvl::rec
