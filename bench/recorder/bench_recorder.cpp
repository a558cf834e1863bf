// The recorder side by side with its peers, in one run:
//  1. samples per second into SQLite through qvlrec's writer, against the same rows
//     inserted with the same pragmas, schema and batch size through the SQLite C API
//     (prepared statement), and by the sqlite3 command-line shell from a script;
//  2. the processor time of qvlrec, the router and the device together while qvlrec
//     records 100 channels (five instruments of twenty) at 10 Hz.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/bench_lab.h"
#include "services/recorder/store.h"
#include "tests/support/process.h"

using namespace qvl::rec;
using Clock = std::chrono::steady_clock;

namespace {

// 1,000,000 rows over 100 series make 10,000 ticks of one sample per series; a batch of 20,000
// rows is 200 ticks, so each run commits 50 transactions.
constexpr int kSeries = 100;
constexpr int kRows = 1000000;
constexpr int kBatch = 20000; // the writer's batch size


double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Opens the file afresh and counts the rows of the sample table; it returns -1 when the query
// cannot be prepared or yields no row, which never equals kRows and so counts as incomplete.
int64_t sampleCount(const std::string &path) {
  sqlite3 *db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt *st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sample", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Row i of the common data set: tick i / kSeries of channel i % kSeries.
int64_t timeOf(int i) { return 1797310800000 + (i / kSeries) * 100; }
// The values cycle with i % 977 and stay between 20.00 and 29.76; for example, row 1000 gives 1000
// % 977 = 23, so its value is 20.23.
double valueOf(int i) { return 20.0 + (i % 977) * 0.01; }

// Returns samples per second, or 0 when the database cannot be opened. The clock starts before the
// writer is built, so registering the series counts in the time, as the series rows do in the
// other two runs.
double throughWriter(const std::string &path) {
  std::string error;
  sqlite3 *db = openForWriting(path, error);
  if (!db) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 0;
  }
  auto start = Clock::now();
  SampleWriter writer(db, {});
  std::vector<size_t> series;
  for (int c = 0; c < kSeries; ++c)
    series.push_back(writer.addSeries(Series{3, c, std::to_string(30000 + c), "", "V"}));
  std::vector<Sample> tick;
  for (int i = 0; i < kRows; ++i) {
    Sample s;
    s.wallMs = timeOf(i);
    // The monotonic time is the wall time less a fixed offset; for row 0 that is 1797310800000 -
    // 1797310000000 = 800000.
    s.monoMs = timeOf(i) - 1797310000000;
    // This indexes the handles returned by addSeries, so consecutive rows walk through the
    // channels 0..99 and every tick holds each channel once.
    s.series = series[i % kSeries];
    s.value = valueOf(i);
    tick.push_back(std::move(s));
    if (tick.size() == kSeries)
      writer.push(tick);
  }
  // The clock is read only after stop() returns, so the time includes the writer finishing its
  // work.
  writer.stop();
  return kRows / seconds(start, Clock::now());
}

// The series rows the writer would make, and the same pragmas and schema.
bool prepare(sqlite3 *db) {
  // The series ids are c + 1, matching the series value i % kSeries + 1 that the C API and shell
  // runs bind for each sample.
  std::string sql = std::string(kWriterPragmas) + kSchemaSql + "BEGIN;";
  for (int c = 0; c < kSeries; ++c)
    sql += "INSERT INTO series(id, device, channel, number, unit) VALUES(" + std::to_string(c + 1) + ",3," +
           std::to_string(c) + ",'" + std::to_string(30000 + c) + "','V');";
  sql += "COMMIT;";
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The clock starts before open and prepare, so schema and series setup are timed as in the writer
// run.
double throughCApi(const std::string &path) {
  auto start = Clock::now();
  sqlite3 *db = nullptr;
  sqlite3_open(path.c_str(), &db);
  if (!prepare(db))
    return 0;
  sqlite3_stmt *insert = nullptr;
  sqlite3_prepare_v2(db, kInsertSql, -1, &insert, nullptr);
  for (int i = 0; i < kRows; ++i) {
    // A BEGIN at every multiple of kBatch, with the COMMIT below, reproduces the writer's batch
    // size. The i == kRows - 1 test there would close a final partial batch if kRows were not a
    // multiple of kBatch.
    if (i % kBatch == 0)
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(insert, 1, timeOf(i));
    sqlite3_bind_int64(insert, 2, timeOf(i) - 1797310000000);
    sqlite3_bind_int64(insert, 3, i % kSeries + 1);
    sqlite3_bind_double(insert, 4, valueOf(i));
    // Columns 5 to 8 are the same constants in every row: null text, null alarm, outcome 0 and
    // source 'device'. These match the literal values in the shell's script.
    sqlite3_bind_null(insert, 5);
    sqlite3_bind_null(insert, 6);
    sqlite3_bind_int(insert, 7, 0);
    sqlite3_bind_text(insert, 8, "device", -1, SQLITE_STATIC);
    sqlite3_step(insert);
    // Resetting lets the same statement run again; every parameter is rebound on the next pass.
    sqlite3_reset(insert);
    if (i % kBatch == kBatch - 1 || i == kRows - 1)
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return kRows / seconds(start, Clock::now());
}

// The shell reads a script of plain INSERT statements (written before the clock starts).
double throughShell(const std::string &path, const std::string &script) {
  {
    // The inner scope closes the stream, so the script is flushed to disk before the shell reads
    // it and before the clock starts.
    std::ofstream out(script);
    out << kWriterPragmas << "\n" << kSchemaSql << "\nBEGIN;\n";
    for (int c = 0; c < kSeries; ++c)
      out << "INSERT INTO series(id, device, channel, number, unit) VALUES(" << c + 1 << ",3," << c << ",'"
          << 30000 + c << "','V');\n";
    out << "COMMIT;\n";
    char line[200];
    for (int i = 0; i < kRows; ++i) {
      if (i % kBatch == 0)
        out << "BEGIN;\n";
      // %.17g prints enough digits to round-trip a double, so the shell stores the same values as
      // the other two runs.
      std::snprintf(line, sizeof line,
                    "INSERT INTO sample(t_ms,mono_ms,series,value,text,alarm,outcome,source) "
                    "VALUES(%lld,%lld,%d,%.17g,NULL,NULL,0,'device');\n",
                    static_cast<long long>(timeOf(i)), static_cast<long long>(timeOf(i) - 1797310000000),
                    i % kSeries + 1, valueOf(i));
      out << line;
      if (i % kBatch == kBatch - 1 || i == kRows - 1)
        out << "COMMIT;\n";
    }
  }
  std::string out, err;
  auto start = Clock::now();
  // $0 and $1 carry the database path and the script path into sh, which replaces itself with
  // sqlite3 reading the script on stdin. The time therefore includes starting the process.
  int rc = qvl::test::run({"/bin/sh", "-c", "exec sqlite3 \"$0\" < \"$1\"", path, script}, "", out, err);
  double rate = kRows / seconds(start, Clock::now());
  // A non-zero exit or a short row count turns the rate into 0, so a failed shell run cannot look
  // fast.
  if (rc != 0 || sampleCount(path) != kRows) {
    std::fprintf(stderr, "sqlite3 shell: %s\n", err.c_str());
    return 0;
  }
  return rate;
}

void writerTable(const std::string &dir) {
  double writer = throughWriter(dir + "/writer.db");
  double capi = throughCApi(dir + "/capi.db");
  double shell = throughShell(dir + "/shell.db", dir + "/inserts.sql");
  // Only the writer and C API files are checked here; throughShell has already checked its own.
  bool complete = sampleCount(dir + "/writer.db") == kRows && sampleCount(dir + "/capi.db") == kRows;
  std::printf("%-52s %14s %10s\n", "samples into SQLite (1,000,000 rows, 100 channels)", "samples/s", "ratio");
  std::printf("%-52s %14.0f %10s\n", "qvlrec writer (thread, batched transactions)", writer, "1.00");
  std::printf("%-52s %14.0f %10.2f\n", "SQLite C API, prepared insert, same batches", capi, capi / writer);
  std::printf("%-52s %14.0f %10.2f\n", "sqlite3 shell, script of INSERT statements", shell, shell / writer);
  std::printf("goal: C API / writer <= 1.3 and writer >= 100000 samples/s: %s%s\n\n",
              capi / writer <= 1.3 && writer >= 100000 ? "met" : "NOT met", complete ? "" : " (rows missing!)");
}

// Five instruments of twenty channels on their own ports, answered by qvlsim.
std::string instrumentQvd(int port) {
  std::string qvd = "[COMMUNICATIONS]\nPORT=" + std::to_string(port) +
                    "\nBAUD=19200\nBITS=8\nPARITY=0\nstopbits=1\n[MODULE]\nreadmode=0\ntimeout=500\npersistence=1000\n"
                    "idletime=5\n[Message0]\nname=none\n[Message1]\nname=all\nprompt=A?\\C(13)\nparse=";
  for (int c = 0; c < 20; ++c)
    qvd += "\\E(" + std::to_string(c) + ")" + (c < 19 ? "\",\" \\I1 " : "\"\\C(013)\"");
  qvd += "\n";
  for (int c = 0; c < 20; ++c)
    qvd += "[chan" + std::to_string(c) + "]\nMessage=1\nmode=1\nname=P" + std::to_string(port) + "c" +
           std::to_string(c) + "\n";
  return qvd;
}

void cpuTable() {
  std::string sim, ini = "[Device3]\nProgram=" + qvl::bench::binDir() + "/serqvl\n";
  std::string reply;
  // Builds the reply "20.5,21.5,...,39.5": twenty comma-separated values, one for each parse field
  // of instrumentQvd.
  for (int c = 0; c < 20; ++c)
    reply += std::to_string(20 + c) + ".5" + (c < 19 ? "," : "");
  for (int m = 0; m < 5; ++m) {
    // Module m sits on port 2 + m, so the five simulated instruments take ports 2 to 6.
    int port = 2 + m;
    sim += "port " + std::to_string(port) + "\nreply \"A?\\r\" \"" + reply + "\\r\"\n";
    ini += "Module" + std::to_string(m) + "=I" + std::to_string(m) + "\n";
  }
  qvl::test::Instruments qvlsim(sim);
  const qvl::test::ScratchDir &dir = qvlsim.dir;
  for (int m = 0; m < 5; ++m) {
    dir.write("i" + std::to_string(m) + ".qvd", instrumentQvd(2 + m));
    ini += "[SERQVL.I" + std::to_string(m) + "]\nQVDFile=" + dir.file("i" + std::to_string(m) + ".qvd") + "\n";
  }
  qvl::test::RouterFixture router(ini);
  std::string db = dir.file("cpu.db");
  // Five ranges of twenty channel numbers on device 3, one range per module; --every 0.1 samples
  // at 10 Hz.
  qvl::test::Process recorder({qvl::bench::binDir() + "/qvlrec", "record", "--db", db, "--every", "0.1", "3:30000-30019",
                               "3:30100-30119", "3:30200-30219", "3:30300-30319", "3:30400-30419"},
                              "", dir.file("rec.err"));
  // The first three seconds are left out, so start-up costs do not enter the baselines taken
  // below.
  std::this_thread::sleep_for(std::chrono::seconds(3)); // start-up and first exchanges
  pid_t device = router.firstDevice();
  long tick = sysconf(_SC_CLK_TCK);
  long r0 = qvl::bench::cpuTicks(recorder.pid()), q0 = qvl::bench::cpuTicks(router.pid()),
       d0 = qvl::bench::cpuTicks(device), s0 = qvl::bench::cpuTicks(qvlsim.pid());
  // This row count is the baseline, so only the rows written during the measured window are
  // reported.
  int64_t rows0 = sampleCount(db);
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double span = seconds(start, Clock::now());
  long r = qvl::bench::cpuTicks(recorder.pid()) - r0, q = qvl::bench::cpuTicks(router.pid()) - q0,
       d = qvl::bench::cpuTicks(device) - d0, s = qvl::bench::cpuTicks(qvlsim.pid()) - s0;
  // The recorder is stopped only after the processor ticks are read, so its shutdown is not
  // counted.
  recorder.stop(SIGTERM);
  int64_t rows = sampleCount(db) - rows0;
  // Converts clock ticks to processor seconds and then to a share of the span; for example, 30
  // ticks at 100 per second over 10 s gives 3%.
  auto percent = [&](long ticks) { return 100.0 * ticks / tick / span; };
  std::printf("%-52s %14s\n", "CPU while recording 100 channels at 10 Hz", "% of one core");
  std::printf("%-52s %14.2f\n", "qvlrec", percent(r));
  std::printf("%-52s %14.2f\n", "qvlroute", percent(q));
  std::printf("%-52s %14.2f\n", "serqvl (device)", percent(d));
  std::printf("%-52s %14.2f\n", "together", percent(r + q + d));
  std::printf("%-52s %14.2f\n", "(the instruments: qvlsim, not counted)", percent(s));
  // 100 channels at 10 Hz are 1000 samples per second, hence span × 1000.
  std::printf("samples recorded in %.1f s: %lld (expected about %d)\n", span, static_cast<long long>(rows),
              static_cast<int>(span * 1000));
  // The total covers only the recorder, the router and the device; qvlsim is reported but left
  // out.
  std::printf("goal: together below 3%% of one core: %s (clock tick %ld/s)\n", percent(r + q + d) < 3 ? "met" : "NOT met",
              tick);
}

} // namespace

int main() {
  // The scratch directory holds the three databases and the shell script of the writer table.
  qvl::test::ScratchDir dir;
  writerTable(dir.path());
  cpuTable();
  return 0;
}
