/*
 * Draws recorded series with gnuplot. plotScript picks series through selectSeries and gathers
 * each one's good values and alarm points as text through forEachRow. The first unit gets the left
 * axis and a second unit the right, and the script carries the data inline. runGnuplot starts
 * gnuplot, feeds that script on its standard input and judges the result by its exit status.
 */
#include "services/recorder/plot.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

extern char **environ;

namespace qvl::rec {

namespace {

// Series colours by index, wrapping after eight: series 9 takes the second colour. Alarm marks
// share one colour of their own.
constexpr const char *kColours[] = {"#1f77b4", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#17becf", "#e377c2", "#7f7f7f"};
constexpr const char *kAlarmColour = "#d62728";

// Per series: data holds "seconds value" lines and alarms the same lines for rows in alarm; gap is
// set after a failed row so a run of failures adds one blank line.
struct Lines {
  std::string data, alarms;
  bool any = false, anyAlarm = false, gap = false;
};

} // namespace

// A gnuplot single-quoted string: a quote is doubled (it's becomes 'it''s') and line breaks become
// spaces, since the script is read line by line.
std::string gnuplotQuoted(const std::string &text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "''";
    else if (c == '\n' || c == '\r')
      out += ' ';
    else
      out += c;
  }
  return out + "'";
}

std::string plotScript(RecordReader &db, const Filter &filter, PlotFormat format, const std::string &output,
                       std::string &error) {
  std::vector<SeriesInfo> series;
  if (!selectSeries(db, filter, series, error))
    return "";
  std::vector<Lines> lines(series.size());
  bool ok = forEachRow(db, filter, series, [&](const Row &r) {
    Lines &l = lines[r.series];
    char buffer[64];
    if (!r.ok() || !r.value) {
      // A failed read breaks the line.
      if (l.any && !l.gap)
        l.data += "\n";
      // gap stays set until the next good value; no blank line is added before the first point.
      l.gap = true;
      return;
    }
    // Seconds with milliseconds, to match timefmt '%s' below: wallMs 12345 gives 12.345.
    std::snprintf(buffer, sizeof buffer, "%.3f %.10g\n", r.wallMs / 1000.0, *r.value);
    l.data += buffer;
    l.any = true;
    l.gap = false;
    if (!r.alarm.empty()) {
      l.alarms += buffer;
      l.anyAlarm = true;
    }
  }, error);
  if (!ok)
    return "";
  std::vector<std::string> units; // first on the left axis, second on the right
  // Units come from series with points only, in series order; a series of a third unit goes on the
  // left axis with its unit in its title.
  for (size_t i = 0; i < series.size(); ++i)
    if (lines[i].any && units.size() < 2 && std::find(units.begin(), units.end(), series[i].unit) == units.end())
      units.push_back(series[i].unit);
  if (units.empty()) {
    error = "no numeric values to plot";
    return "";
  }
  std::string s;
  s += format == PlotFormat::kPng ? "set terminal pngcairo size 1200,600 noenhanced font 'sans,10'\n"
                                  : "set terminal svg size 1200,600 noenhanced dynamic font 'sans,10'\n";
  s += "set output " + gnuplotQuoted(output) + "\n";
  s += "set xdata time\nset timefmt '%s'\nset format x '%H:%M:%S'\nset xlabel 'time (UTC)'\n";
  s += "set grid\nset key outside bottom center horizontal noenhanced\nset border lw 1\n";
  s += "set ylabel " + gnuplotQuoted(units[0].empty() ? "value" : units[0]) + "\n";
  if (units.size() > 1) {
    s += "set y2label " + gnuplotQuoted(units[1].empty() ? "value" : units[1]) + "\nset y2tics\nset ytics nomirror\n";
  }
  std::string plots;
  bool alarmTitled = false;
  for (size_t i = 0; i < series.size(); ++i) {
    if (!lines[i].any)
      continue;
    // Blocks are named by series index, so each name is unique.
    std::string block = "$s" + std::to_string(i);
    s += block + " << EOD\n" + lines[i].data + "EOD\n";
    bool right = units.size() > 1 && series[i].unit == units[1];
    std::string title = series[i].label();
    if (!series[i].unit.empty() && series[i].unit != units[0] && !right)
      title += " [" + series[i].unit + "]";
    plots += std::string(plots.empty() ? "plot " : ", ") + block + " using 1:2 with lines lw 2 lc rgb '" +
             kColours[i % (sizeof kColours / sizeof *kColours)] + "' title " + gnuplotQuoted(title) +
             (right ? " axes x1y2" : " axes x1y1");
    if (lines[i].anyAlarm) {
      std::string marks = "$a" + std::to_string(i);
      s += marks + " << EOD\n" + lines[i].alarms + "EOD\n";
      // Only the first alarm set gets a key entry.
      plots += ", " + marks + " using 1:2 with points pt 9 ps 1.6 lc rgb '" + kAlarmColour + "' " +
               (alarmTitled ? "notitle" : "title 'alarm'") + (right ? " axes x1y2" : " axes x1y1");
      alarmTitled = true;
    }
  }
  // unset output closes the file, so it is complete when gnuplot exits.
  s += plots + "\nunset output\n";
  return s;
}

bool runGnuplot(const std::string &script, std::string &error) {
  int in[2];
  // O_CLOEXEC keeps the write end out of gnuplot, which would otherwise never see end of input;
  // the dup2 onto standard input gives the child a descriptor without that flag.
  if (pipe2(in, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  char name[] = "gnuplot";
  char *argv[] = {name, nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the read end, so once gnuplot exits a write fails instead of blocking.
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    error = std::string("cannot run gnuplot: ") + std::strerror(rc) + " (install gnuplot-nox)";
    return false;
  }
  // gnuplot may stop reading early; a broken pipe must not end the recorder.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  // The old action is saved and restored after writing, so the caller's SIGPIPE handling is
  // unchanged.
  sigaction(SIGPIPE, &ignore, &old);
  size_t done = 0;
  // Partial writes continue where they stopped; an interrupted write is retried, and any other
  // failure ends the writing, leaving the verdict to gnuplot's exit status.
  while (done < script.size()) {
    ssize_t n = write(in[1], script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  close(in[1]);
  sigaction(SIGPIPE, &old, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // gnuplot inherits this process's standard error, so its own message is already shown.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "gnuplot failed (see its message above)";
    return false;
  }
  return true;
}

} // namespace qvl::rec
