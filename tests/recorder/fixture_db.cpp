// recorder_fixture_db PATH | URI SITE: writes a small recording with the recorder's own
// writer into an SQLite file, or into PostgreSQL as the given site, for tests of readers
// in other languages. Ten ticks, one second apart from
// 2026-12-15T05:00:00Z, of three channels of device 3:
//   Temp1 (30100, degC): 20.0 + tick, alarm "/Warm" at tick 9
//   Temp2 (30101, degC): 10.5 + tick, but tick 5 failed with 105
//   Valve (30200): the text "OPEN" on even ticks, "SHUT" on odd ones
// Every row carries good_ms and stale (bound 10 s): a good row its own time and 0; the
// failed Temp2 row the time of tick 4 and 0.
#include <cstdio>

#include "services/recorder/postgres_store.h"
#include "services/recorder/store.h"

using namespace qvl::rec;

int main(int argc, char **argv) {
  bool central = argc == 3 && isPostgresUri(argv[1]);
  if (argc != 2 && !central) {
    std::fprintf(stderr, "usage: recorder_fixture_db PATH | URI SITE\n");
    return 2;
  }
  std::string error;
  std::unique_ptr<SampleStore> store;
  if (central) {
    auto postgres = std::make_unique<PostgresStore>(argv[1], argv[2]);
    if (postgres->open(error))
      store = std::move(postgres);
  } else if (sqlite3 *db = openForWriting(argv[1], error)) {
    store = std::make_unique<SqliteStore>(db);
  }
  if (!store) {
    std::fprintf(stderr, "recorder_fixture_db: %s\n", error.c_str());
    return 1;
  }
  SampleWriter writer(std::move(store), {});
  size_t temp1 = writer.addSeries(Series{3, 100, "30100", "Temp1", "degC"});
  size_t temp2 = writer.addSeries(Series{3, 101, "30101", "Temp2", "degC"});
  size_t valve = writer.addSeries(Series{3, 200, "30200", "Valve", ""});
  const int64_t start = 1797310800000; // 2026-12-15T05:00:00Z
  for (int t = 0; t < 10; ++t) {
    std::vector<Sample> tick(3);
    for (Sample &s : tick) {
      s.wallMs = start + t * 1000;
      s.monoMs = 5000 + t * 1000;
    }
    tick[0].series = temp1;
    tick[0].value = 20.0 + t;
    if (t == 9)
      tick[0].alarm = "/Warm";
    tick[1].series = temp2;
    if (t == 5)
      tick[1].outcome = 105;
    else
      tick[1].value = 10.5 + t;
    tick[2].series = valve;
    tick[2].text = t % 2 == 0 ? "OPEN" : "SHUT";
    writer.push(tick);
  }
  return writer.stop() ? 0 : 1;
}
