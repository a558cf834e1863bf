// The recorder with many devices: twenty devices (serqvl each, one module of one channel),
// nineteen answered by qvlsim and one whose instrument never answers (its module on a
// pseudo-terminal nobody reads, so each of its reads waits out the module's time-out),
// all sampled at 10 Hz for a fixed number of ticks. For each healthy device: the ticks it
// kept (a good read) over the ticks due, from its first good read on (every tick of the
// schedule is a row: taken, failed or missed). The goal: every healthy device keeps all
// its ticks; the line gives the smallest share.
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/bench_lab.h"
#include "tests/support/process.h"

namespace {

constexpr int kDevices = 20;   // devices 1 .. 20; the last is the silent one
constexpr int kTicks = 300;    // at 10 Hz: 30 s
constexpr int kIntervalMs = 100;
constexpr int kSilentPort = 21; // the healthy instruments are on COM2 .. COM20

std::string qvd(int port, int timeoutMs) {
  return "[COMMUNICATIONS]\nPORT=" + std::to_string(port) +
         "\nBAUD=19200\nBITS=8\nPARITY=0\nstopbits=1\n[MODULE]\nreadmode=0\ntimeout=" + std::to_string(timeoutMs) +
         "\nidletime=5\n[Message0]\nname=none\n[Message1]\nname=value\nprompt=V?\\C(13)\n"
         "parse=\\E(0)\"\\C(013)\"\n[chan0]\nMessage=1\nmode=1\nname=V" +
         std::to_string(port) + "\n";
}

// One number of a query (-1 when it fails).
int64_t number(sqlite3 *db, const std::string &sql) {
  sqlite3_stmt *st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

} // namespace

int main() {
  std::string sim, ini;
  const std::string serqvl = qvl::bench::binDir() + "/serqvl";
  for (int d = 1; d < kDevices; ++d)
    sim += "port " + std::to_string(d + 1) + "\nreply \"V?\\r\" \"" + std::to_string(d) + ".5\\r\"\n";
  qvl::test::Instruments qvlsim(sim);
  if (!qvlsim.ready()) {
    std::fprintf(stderr, "qvlsim did not start: %s\n", qvlsim.log().c_str());
    return 1;
  }
  const qvl::test::ScratchDir &dir = qvlsim.dir;
  int far = -1, near = -1;
  char name[256];
  if (openpty(&far, &near, name, nullptr, nullptr) != 0 ||
      symlink(name, dir.file("COM" + std::to_string(kSilentPort)).c_str()) != 0) {
    std::fprintf(stderr, "no pseudo-terminal for the silent instrument\n");
    return 1;
  }
  std::vector<std::string> args{qvl::bench::binDir() + "/qvlrec", "record", "--db", dir.file("scale.db"), "--every",
                                "0.1", "--for", std::to_string(kTicks * kIntervalMs) + "ms"};
  for (int d = 1; d <= kDevices; ++d) {
    bool silent = d == kDevices;
    int port = silent ? kSilentPort : d + 1;
    std::string file = "i" + std::to_string(d) + ".qvd";
    dir.write(file, qvd(port, silent ? 1000 : 500));
    ini += "[Device" + std::to_string(d) + "]\nProgram=" + serqvl + "\nModule0=I" + std::to_string(d) +
           "\n[SERQVL.I" + std::to_string(d) + "]\nQVDFile=" + dir.file(file) + "\n";
    args.push_back(std::to_string(d) + ":V" + std::to_string(port));
  }
  qvl::test::RouterFixture router(ini);
  std::string out, err;
  int status = qvl::test::run(args, "", out, err);
  close(far);
  close(near);
  if (status != 0) {
    std::fprintf(stderr, "qvlrec ended with %d: %s\n", status, err.c_str());
    return 1;
  }

  sqlite3 *db = nullptr;
  sqlite3_open_v2(dir.file("scale.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::printf("%-40s %8s %8s %8s\n", "20 devices at 10 Hz, one silent", "due", "kept", "share");
  double least = 1.0;
  for (int d = 1; d <= kDevices; ++d) {
    std::string of = "FROM samples WHERE device=" + std::to_string(d) + " AND t_ms >= (SELECT min(t_ms) FROM samples "
                     "WHERE device=" + std::to_string(d) + " AND outcome=0)";
    int64_t due = number(db, "SELECT count(DISTINCT t_ms) " + of);
    int64_t kept = number(db, "SELECT count(*) " + of + " AND outcome=0");
    bool silent = d == kDevices;
    double share = due > 0 ? static_cast<double>(kept) / static_cast<double>(due) : 0.0;
    std::printf("device %-33s %8lld %8lld %8.3f\n", (std::to_string(d) + (silent ? " (silent)" : "")).c_str(),
                static_cast<long long>(due), static_cast<long long>(kept), share);
    if (!silent)
      least = std::min(least, share);
  }
  // How the silent device's ticks ended: outcome and source, how many.
  sqlite3_stmt *st = nullptr;
  std::string silentRows = "SELECT source, outcome, count(*) FROM samples WHERE device=" + std::to_string(kDevices) +
                           " GROUP BY source, outcome";
  std::printf("silent device's rows:");
  if (sqlite3_prepare_v2(db, silentRows.c_str(), -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW)
      std::printf(" %s %d: %d;", reinterpret_cast<const char *>(sqlite3_column_text(st, 0)), sqlite3_column_int(st, 1),
                  sqlite3_column_int(st, 2));
  sqlite3_finalize(st);
  std::printf("\n");
  sqlite3_close(db);
  std::printf("%s\n", qvl::bench::goalLine("recorder_healthy_ticks_kept_min", least, ">=", 1.0).c_str());
  return 0;
}
