// qvlrec: records channels of QVL devices into SQLite, exports CSV, draws plots and
// summarises what was recorded.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/device.h"
#include "platform/ini.h"
#include "platform/program_info.h"
#include "qvl/qvlroute.h"
#include "services/mqtt/settings.h"
#include "services/recorder/audit_table.h"
#include "services/recorder/collector.h"
#include "services/recorder/export_csv.h"
#include "services/recorder/journal_table.h"
#include "services/recorder/plot.h"
#include "services/recorder/postgres_records.h"
#include "services/recorder/postgres_store.h"
#include "services/recorder/records.h"
#include "services/recorder/sampler.h"
#include "services/recorder/settings.h"
#include "services/recorder/stats.h"
#include "services/recorder/status_line.h"

using namespace qvl::rec;
namespace alarms = qvl::alarms;

namespace {

// The help text handed to answerInfoRequest, both for the first argument and, through main's
// second call, for a --help or --version anywhere after the command.
constexpr const char *kHelp =
    "usage: qvlrec record [--db FILE|URI] [--site NAME] [--every DURATION] [--for DURATION]\n"
    "                     [--stale MS] [SELECTION ...]\n"
    "       qvlrec export [--db FILE|URI] [--site NAME] [--csv FILE] [--long] [--channels LIST]\n"
    "                     [--from T] [--to T]\n"
    "       qvlrec plot   [--db FILE|URI] [--site NAME] (--png FILE | --svg FILE) [--channels LIST]\n"
    "                     [--from T] [--to T]\n"
    "       qvlrec stats  [--db FILE|URI] [--site NAME] [--channels LIST] [--from T] [--to T]\n"
    "       qvlrec audit  [--db FILE] [--from T] [--to T] [--device N] [--user NAME] [--limit N]\n"
    "       qvlrec journal [--db FILE] [--from T] [--to T] [--device N] [--alarm NAME] [--limit N]\n"
    "       qvlrec collect --broker HOST[:PORT] --db URI [--site NAME ...] [--client-id ID]\n"
    "                     [--spool FILE] [--cafile FILE] [--username NAME] [--password-file FILE]\n"
    "Records channels of QVL devices through the router into an SQLite database or the\n"
    "central history in PostgreSQL (--db postgresql://...), and exports, plots and\n"
    "summarises what was recorded. audit prints the audit trail (every\n"
    "write, command, acknowledgement and shelving people asked the services for) and\n"
    "journal every change of the alarms, the newest first, from the same database.\n"
    "collect writes what the MQTT bridges of every site (or the --site ones) publish into\n"
    "the central history in PostgreSQL: values as samples, alarms and statuses in\n"
    "site_alarm and site_status; nothing is lost while the database is away (the spool).\n"
    "\n"
    "A SELECTION is DEVICE:CHANNEL[,CHANNEL...][@INTERVAL], each channel a name, a full\n"
    "channel number (30100) or a range (30100-30119): 3:Temp1,Temp2@0.5s 3:30500-30519.\n"
    "Without selections, record takes Record1, Record2 ... of the [Recorder] section of\n"
    "QVL.INI (also Database, Site, Every, MaxAge, MaxSize, ReplyTimeout, Stale, Stale<n>).\n"
    "\n"
    "  --db FILE            the database (default $XDG_STATE_HOME/qvl/records.db)\n"
    "  --db URI             PostgreSQL: postgresql://USER@HOST/DB, or by socket\n"
    "                       postgresql:///DB?host=/run/postgresql; keep the password in\n"
    "                       ~/.pgpass (or the file PGPASSFILE names), not in the URI\n"
    "  --site NAME          record: the site's name in PostgreSQL (default the host name);\n"
    "                       export, plot, stats: read that site's channels only (default all);\n"
    "                       collect: this site's messages only, again for more (default all)\n"
    "  --every DURATION     interval of selections without their own (default 1s)\n"
    "  --for DURATION       stop after this long (default: until SIGTERM or Ctrl-C)\n"
    "  --max-age DURATION   drop samples older than this\n"
    "  --max-size SIZE      drop the oldest samples beyond this size (K, M, G)\n"
    "  --reply-timeout DUR  a read unanswered this long is recorded as failed (default 10s)\n"
    "  --stale MS           a value last read good longer ago than MS milliseconds is stale\n"
    "                       (default: three intervals of its selection, at least 10000)\n"
    "  --config FILE        QVL.INI to read [Recorder] from (default: the router's)\n"
    "  --router PATH        the router's socket (default $QVL_ROUTER or the per-user socket)\n"
    "  --csv FILE           write CSV there (default standard output); --long: one line a sample\n"
    "  --png FILE, --svg FILE  the plot's file\n"
    "  --channels LIST      channels to export, plot or summarise: Temp1,3:30101 (default all)\n"
    "  --from T, --to T     ISO 8601 times (UTC unless an offset is given)\n"
    "  --device N           audit, journal: of this device only\n"
    "  --user NAME          audit: the entries of this user only\n"
    "  --alarm NAME         journal: of this alarm only (the monitor's full number or name)\n"
    "  --limit N            audit, journal: at most N rows, the newest (default 500)\n"
    "  --broker HOST[:PORT] collect: the MQTT broker (port 1883, or 8883 with --cafile)\n"
    "  --client-id ID       collect: the MQTT session's id (default qvlrec-collect-HOST); a\n"
    "                       collector started again with it gets what it missed\n"
    "  --spool FILE         collect: messages not yet in the database (default\n"
    "                       $XDG_STATE_HOME/qvl/collect-ID.spool)\n"
    "  --cafile FILE        collect: TLS to the broker, trusting these CAs\n"
    "  --username NAME, --password-file FILE  collect: the broker's login; the file is\n"
    "                       the owner's only (mode 0600), its first line the password\n"
    "  --help, --version\n"
    "Durations: 500ms, 0.5s, 2m, 1h, 7d (plain numbers are seconds).\n"
    "\n"
    "Exit status: 0 done (also after SIGTERM, once everything recorded is written);\n"
    "1 the database cannot be opened or written; 2 usage error. audit and journal read\n"
    "SQLite databases only.\n";

// Set from the SIGTERM and SIGINT handler and polled by the main loop, every worker thread, the
// client sessions (through Options.stop) and runCollector; atomic because the handler and several
// threads touch it without a lock.
std::atomic<bool> stopRequested{false};

// Only sets the flag; everything that ends a run happens in the loops that poll it.
void onSignal(int) { stopRequested.store(true); }

// Prints the reason and the pointer to --help, and returns exit status 2 so callers can write
// return usage(...).
int usage(const std::string &why) {
  std::fprintf(stderr, "qvlrec: %s\n(qvlrec --help tells more)\n", why.c_str());
  return 2;
}

// Creates the directories above a file, for the default database place: those made here
// are 0700 whatever the umask; those that exist keep their mode.
void makeParents(const std::string &path) {
  // The search starts at index 1 so a leading / yields no empty directory name; each prefix ending
  // before a slash is tried in turn, the file's own name never. For /a/b/records.db it tries /a
  // and then /a/b; mkdir failing on an existing one leaves it untouched, and chmod follows only a
  // successful mkdir.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) == 0)
      chmod(dir.c_str(), 0700);
  }
}

// The words after the command and a cursor into them; each command's loop consumes words by moving
// at forward, and stops when more() is false.
struct Arguments {
  std::vector<std::string> words;
  size_t at = 0;
  bool more() const { return at < words.size(); }
  // "--flag VALUE": true with the value when the next word is that flag.
  bool take(const char *flag, std::string &value, std::string &error) {
    // Needs more() to be true, since words[at] is read. When the flag is the last word it returns
    // true with error set and at unchanged, so every caller must check error before taking another
    // turn or it would see the same word again.
    if (words[at] != flag)
      return false;
    if (at + 1 >= words.size()) {
      error = std::string(flag) + " needs a value";
      return true;
    }
    value = words[at + 1];
    at += 2;
    return true;
  }
};

// What commonFlag gathers: the database and INI paths, the site, and the channel and time filter.
struct Common {
  std::string db, config, site;
  Filter filter;
};

// The database as messages name it: a URI without its password.
std::string shown(const std::string &db) { return isPostgresUri(db) ? maskedUri(db) : db; }

// Flags every command takes; true when the word was one of them.
bool commonFlag(Arguments &a, Common &c, std::string &error) {
  std::string v;
  // take writes straight into c.db, so a later --db replaces an earlier one.
  if (a.take("--db", c.db, error))
    return true;
  if (a.take("--config", c.config, error))
    return true;
  // take accepts an empty word as a value, so an empty --site is refused here; a missing value
  // keeps take's own error instead.
  if (a.take("--site", c.site, error)) {
    if (error.empty() && c.site.empty())
      error = "--site needs a name";
    return true;
  }
  // The router socket is passed on through the environment, where the help says its default comes
  // from, and overrides any QVL_ROUTER already set.
  if (a.take("--router", v, error)) {
    setenv("QVL_ROUTER", v.c_str(), 1);
    return true;
  }
  // Each --channels adds to the list, so --channels Temp1 --channels 3:30101 selects both.
  if (a.take("--channels", v, error)) {
    auto list = splitList(v);
    c.filter.channels.insert(c.filter.channels.end(), list.begin(), list.end());
    return true;
  }
  // --from and --to share one path; flag[2] is 'f' only for --from, which picks the filter field
  // to set. A time that does not parse sets error and still counts as a matched flag.
  for (const char *flag : {"--from", "--to"}) {
    if (a.take(flag, v, error)) {
      auto t = parseTime(v);
      if (!t)
        error = std::string(flag) + " " + v + ": " + errorText(TextError::kBadTime);
      else
        (flag[2] == 'f' ? c.filter.fromMs : c.filter.toMs) = *t;
      return true;
    }
  }
  return false;
}

// Says on standard error when writing stops and starts again, and when samples begin
// to be dropped beyond the memory bound (notKept: the count already said).
void reportWriter(const WriterStatus &now, bool &reported, uint64_t &notKept, const std::string &db,
                  size_t bound, StatusLine &line) {
  // reported remembers that the failure was said, so a long outage gives one message, not one
  // every 200 ms.
  if (now.failing && !reported) {
    // An empty status line is shown first and the message starts with \r, so it does not run into
    // the status text on the terminal.
    line.show("");
    std::fprintf(stderr, "\rqvlrec: cannot write %s: %s; %llu samples wait in memory (up to %zu) and are written "
                 "when it works again\n", db.c_str(), now.error.c_str(), static_cast<unsigned long long>(now.waiting),
                 bound);
    reported = true;
  }
  // Said once, when the count first rises from zero: with notKept at 0 and now.notKept 5 the
  // message appears, and on the next call notKept is 5 and it does not repeat.
  if (now.notKept > notKept && notKept == 0) {
    line.show("");
    std::fprintf(stderr, "\rqvlrec: %zu samples wait in memory, as many as it holds: newer samples are not kept "
                 "(each channel gets a row that counts them)\n", bound);
  }
  // Recovery is said only after a failure was reported, with the total of samples dropped
  // meanwhile when there were any.
  if (!now.failing && reported) {
    line.show("");
    if (now.notKept > 0)
      std::fprintf(stderr, "\rqvlrec: writing %s again; %llu samples were not kept\n", db.c_str(),
                   static_cast<unsigned long long>(now.notKept));
    else
      std::fprintf(stderr, "\rqvlrec: writing %s again\n", db.c_str());
    reported = false;
  }
  // Kept for the next call, which compares against it.
  notKept = now.notKept;
}

// Parses record's flags and selections, loads [Recorder] from QVL.INI, lays the command line over
// it, opens the store, then runs one thread per device until a signal or --for ends the run.
// Returns 0, 1 when the store cannot be opened or waiting samples cannot be written at the end, 2
// on usage errors.
int record(Arguments &a) {
  Common common;
  RecordSettings cli;
  std::vector<std::string> selections;
  // cli alone cannot tell a value given from its default, so these say which fields the command
  // line set and which INI values stay.
  bool everySet = false, forSet = false, ageSet = false, sizeSet = false, timeoutSet = false;
  std::optional<int64_t> staleMs;
  std::string error, v;
  while (a.more()) {
    if (commonFlag(a, common, error)) {
    } else if (a.take("--every", v, error) || a.take("--for", v, error) || a.take("--max-age", v, error) ||
               a.take("--reply-timeout", v, error)) {
      // A flag without its value: leave the loop so the error is reported below.
      if (!error.empty())
        break;
      // take moved at past the flag and its value, so the flag that matched among the four is two
      // words back.
      const std::string &flag = a.words[a.at - 2];
      auto ms = parseDuration(v);
      // --every must be at least 10 ms, and --every and --reply-timeout must fit the uint32_t they
      // are stored in; --for and --max-age keep the full 64-bit value. --every 5ms, for instance,
      // is a usage error.
      if (!ms || (flag == "--every" && *ms < 10) || (flag != "--for" && flag != "--max-age" && *ms > UINT32_MAX))
        return usage(flag + " " + v + ": " + errorText(TextError::kBadDuration));
      if (flag == "--every")
        cli.everyMs = static_cast<uint32_t>(*ms), everySet = true;
      else if (flag == "--for")
        cli.forMs = *ms, forSet = true;
      else if (flag == "--max-age")
        cli.retention.maxAgeMs = *ms, ageSet = true;
      else
        cli.replyTimeoutMs = static_cast<uint32_t>(*ms), timeoutSet = true;
    } else if (a.take("--stale", v, error)) {
      if (!error.empty())
        break;
      staleMs = qvl::services::parseStaleMs(v);
      if (!staleMs)
        return usage("--stale " + v + ": a time in milliseconds, such as 15000");
    } else if (a.take("--max-size", v, error)) {
      auto bytes = parseSize(v);
      if (!bytes)
        return usage("--max-size " + v + ": a size is a number with K, M or G");
      cli.retention.maxBytes = *bytes;
      sizeSet = true;
    } else if (a.words[a.at].rfind("--", 0) == 0) {
      return usage("unknown flag " + a.words[a.at]);
    } else {
      selections.push_back(a.words[a.at++]);
    }
    // Catches flags that matched without a value, since take leaves at on them.
    if (!error.empty())
      return usage(error);
  }
  if (!error.empty())
    return usage(error);

  // The [Recorder] section first, the command line over it.
  std::string iniPath = common.config;
  // --config wins; otherwise GetQVLINIPath fills the buffer with the router's QVL.INI.
  if (iniPath.empty()) {
    char buffer[4096];
    GetQVLINIPath(buffer, sizeof buffer);
    iniPath = buffer;
  }
  RecordSettings settings;
  // A section that does not read is a configuration error, status 2, before any database is
  // touched.
  if (!readRecorderSection(qvl::IniFile::load(iniPath), settings, error)) {
    std::fprintf(stderr, "qvlrec: %s: %s\n", iniPath.c_str(), error.c_str());
    return 2;
  }
  // A relative Database= is taken from the directory of QVL.INI, as the router takes
  // its device programs.
  if (!settings.database.empty() && settings.database[0] != '/' && !isPostgresUri(settings.database) &&
      iniPath.find('/') != std::string::npos)
    settings.database = iniPath.substr(0, iniPath.rfind('/') + 1) + settings.database;
  // Selections on the command line replace every Record<n> of the INI rather than adding to them.
  if (!selections.empty()) {
    settings.selections.clear();
    for (const std::string &text : selections) {
      Selection s;
      TextError e = parseSelection(text, s);
      if (e != TextError::kOk)
        return usage(text + ": " + errorText(e));
      settings.selections.push_back(std::move(s));
    }
  }
  // Each flag given overrides its INI value; values not given keep what the INI or the defaults
  // set.
  if (everySet)
    settings.everyMs = cli.everyMs;
  if (forSet)
    settings.forMs = cli.forMs;
  if (ageSet)
    settings.retention.maxAgeMs = cli.retention.maxAgeMs;
  if (sizeSet)
    settings.retention.maxBytes = cli.retention.maxBytes;
  if (timeoutSet)
    settings.replyTimeoutMs = cli.replyTimeoutMs;
  if (staleMs)
    settings.stale.setDefault(*staleMs);
  // --db and --site likewise; then the host name and the default database fill what is still
  // empty.
  if (!common.db.empty())
    settings.database = common.db;
  if (!common.site.empty())
    settings.site = common.site;
  if (settings.site.empty())
    settings.site = defaultSite();
  // Parent directories are made only for the default path; a database named by --db or the INI
  // must have its directory already.
  if (settings.database.empty()) {
    settings.database = defaultDatabase();
    makeParents(settings.database);
  }
  // No selections from either source: status 2.
  if (settings.selections.empty())
    return usage("nothing to record: give selections such as 3:Temp1,Temp2 or Record1= in [Recorder] of " + iniPath);

  SampleWriter::Options options;
  options.retention = settings.retention;
  std::unique_ptr<SampleStore> store;
  // The name all messages use from here on, a PostgreSQL password masked.
  const std::string where = shown(settings.database);
  if (isPostgresUri(settings.database)) {
    // A malformed URI is a usage error, status 2, found before any connection is tried.
    if (!checkPostgresUri(settings.database, error))
      return usage(where + ": " + error);
    auto postgres = std::make_unique<PostgresStore>(settings.database, settings.site);
    if (!postgres->open(error)) {
      // A database that answers but cannot hold the recording is not worth waiting for;
      // a server that does not answer is waited for, the samples kept in memory.
      if (postgres->reached()) {
        std::fprintf(stderr, "qvlrec: %s: %s\n", where.c_str(), error.c_str());
        return 1;
      }
      std::fprintf(stderr, "qvlrec: %s: %s; recording goes on, samples wait in memory (up to %zu) until it answers\n",
                   where.c_str(), error.c_str(), options.maxWaiting);
    }
    store = std::move(postgres);
  } else {
    // An SQLite file that cannot be opened for writing ends the run with status 1; there is no
    // waiting for it as there is for a server.
    sqlite3 *db = openForWriting(settings.database, error);
    if (db == nullptr) {
      std::fprintf(stderr, "qvlrec: %s: %s\n", where.c_str(), error.c_str());
      return 1;
    }
    store = std::make_unique<SqliteStore>(db);
  }
  // The writer owns the store from here; every sampler of every worker writes through it.
  SampleWriter writer(std::move(store), options);

  struct sigaction sa {};
  sa.sa_handler = onSignal; // no SA_RESTART: a sleep ends at once
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // With SIGPIPE ignored, a write to a closed socket or pipe fails with EPIPE instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  // One worker a device, on a thread of its own with its own qvlclient session: a device
  // whose reads wait for their time-out holds up no other. All write through the one writer.
  struct Worker {
    std::unique_ptr<qvl::client::Device> device;
    std::function<void()> whileWaiting; // set by the worker's thread
    std::vector<std::unique_ptr<Sampler>> samplers;
    // due[i] belongs to samplers[i]; both vectors have the same length once serve starts.
    std::vector<int64_t> due;
    // Written only by the worker's thread; other threads see copies in published.
    Counters counters;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  // Groups of the same device join one worker, found through its first sampler's group; a new
  // worker always gets its sampler in the same turn, so front() exists.
  for (Group &g : groupSelections(settings.selections, settings.everyMs)) {
    auto it = std::find_if(workers.begin(), workers.end(),
                           [&](const auto &w) { return w->samplers.front()->group().device == g.device; });
    if (it == workers.end()) {
      workers.push_back(std::make_unique<Worker>());
      Worker *w = workers.back().get();
      qvl::client::Options options;
      // Options.timeoutMs is an int, so the reply time-out is clamped to INT32_MAX; the default 10
      // s gives 10000.
      options.timeoutMs = static_cast<int>(std::min<uint32_t>(settings.replyTimeoutMs, INT32_MAX));
      // The session sees the stop flag, so a signal also reaches a read that is waiting.
      options.stop = &stopRequested;
      w->device = std::make_unique<qvl::client::Device>(g.device, options);
      // The worker keeps its clock while a read waits: the ticks that pass are recorded.
      w->device->whileWaiting([w] {
        if (w->whileWaiting)
          w->whileWaiting();
      });
      it = workers.end() - 1;
    }
    Worker &w = **it;
    w.samplers.push_back(std::make_unique<Sampler>(*w.device, writer, std::move(g), settings.stale));
  }
  // What each worker counted, as of its last tick, for the status line.
  std::mutex publishedMutex;
  // One slot per worker, indexed as workers; guarded by publishedMutex because workers write it
  // and the main loop reads it.
  std::vector<Counters> published(workers.size());
  // The schedule runs on the monotonic clock, so wall-clock steps do not move ticks; wall times
  // are derived from it where needed.
  const int64_t start = clockMs(CLOCK_MONOTONIC);
  // Always false without --for.
  auto forOver = [&](int64_t monoNow) {
    return settings.forMs && monoNow - start >= static_cast<int64_t>(*settings.forMs);
  };
  // Ticks after the end of --for are none of the recording's.
  auto until = [&](int64_t monoNow) {
    // Clamps to the end of --for: with start 1000, --for 5000 ms and now 7000 it gives 6000, so
    // ticks after 6000 are not recorded as missed.
    return settings.forMs ? std::min(monoNow, start + static_cast<int64_t>(*settings.forMs)) : monoNow;
  };

  // A worker's turn: take every tick of its device that is due, sleep until the next is
  // due. Ticks keep to a schedule (start + n intervals), whatever a tick took: a tick is
  // taken late within its interval, and one whose interval has passed entirely while
  // earlier reads of the device held it is recorded as missed, also while a read waits.
  auto serve = [&](size_t index) {
    Worker &w = *workers[index];
    // Every sampler's first tick is due at start, so each is taken on the first pass.
    w.due.assign(w.samplers.size(), start);
    // Copies the counters under the lock, so the status line never sees a half-written Counters.
    auto publish = [&] {
      std::lock_guard lock(publishedMutex);
      published[index] = w.counters;
    };
    // due[i] is the start of sampler i's next tick not yet taken.
    auto recordMissed = [&](int64_t upTo, int64_t monoNow, int64_t wallNow) {
      for (size_t i = 0; i < w.samplers.size(); ++i) {
        int64_t interval = w.samplers[i]->group().intervalMs;
        for (; w.due[i] + interval <= upTo; w.due[i] += interval)
          w.samplers[i]->missed(wallNow - (monoNow - w.due[i]), w.due[i], w.counters);
      }
    };
    // Called on this worker's thread while one of its reads waits, so the device's other samplers
    // keep their schedule. It captures this call's locals by reference, which is why it is cleared
    // before serve returns.
    w.whileWaiting = [&] {
      int64_t monoNow = clockMs(CLOCK_MONOTONIC);
      recordMissed(until(monoNow), monoNow, clockMs(CLOCK_REALTIME));
      publish();
    };
    while (!stopRequested.load()) {
      int64_t now = clockMs(CLOCK_MONOTONIC);
      if (forOver(now))
        break;
      // The stop flag is checked between samplers too, so a signal does not wait for the whole
      // round.
      for (size_t i = 0; i < w.samplers.size() && !stopRequested.load(); ++i) {
        if (w.due[i] > now)
          continue;
        int64_t interval = w.samplers[i]->group().intervalMs;
        // Catches up first, so due[i] becomes the start of the interval that contains now. With
        // interval 1000, due 3000 and now 5400, ticks 3000 and 4000 are missed, due becomes 5000,
        // and the next line moves it to 6000 for the tick taken late at 5400.
        recordMissed(now, now, clockMs(CLOCK_REALTIME));
        w.due[i] += interval; // the tick taken now
        // The third argument is now plus four fifths of the interval: for 500 ms, now + 400.
        w.samplers[i]->tick(clockMs(CLOCK_REALTIME), now, now + interval * 8 / 10, w.counters);
        // A tick can take long, so later samplers compare against a fresh time.
        now = clockMs(CLOCK_MONOTONIC);
      }
      publish();
      // Sleep until the earliest sampler is due, but not past the end of --for and at most 200 ms,
      // so the stop flag and the end of --for are checked within 200 ms.
      int64_t next = *std::min_element(w.due.begin(), w.due.end());
      if (settings.forMs)
        next = std::min(next, start + static_cast<int64_t>(*settings.forMs));
      int64_t wait = std::min<int64_t>(next - clockMs(CLOCK_MONOTONIC), 200);
      if (wait > 0) {
        // Splits milliseconds into the timespec: 150 gives 0 s and 150000000 ns.
        timespec ts{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
        nanosleep(&ts, nullptr);
      }
    }
    // Ticks whose intervals passed entirely while the last reads held the worker.
    w.whileWaiting = nullptr;
    int64_t monoNow = clockMs(CLOCK_MONOTONIC);
    // The final catch-up also stops at the end of --for.
    recordMissed(until(monoNow), monoNow, clockMs(CLOCK_REALTIME));
    publish();
  };
  // Threads start only after every worker exists, so the workers vector no longer changes while
  // they run.
  for (size_t i = 0; i < workers.size(); ++i)
    workers[i]->thread = std::thread(serve, i);

  // The main thread only reports: writer state and the status line, every 200 ms.
  StatusLine line;
  bool reported = false;
  uint64_t notKeptSaid = 0;
  // Sums the workers' last published counters under the lock.
  auto counted = [&] {
    Counters all;
    std::lock_guard lock(publishedMutex);
    for (const Counters &c : published)
      addCounters(all, c);
    return all;
  };
  // Ends on a signal or at the end of --for; the workers notice either by themselves.
  while (!stopRequested.load() && !forOver(clockMs(CLOCK_MONOTONIC))) {
    reportWriter(writer.status(), reported, notKeptSaid, where, options.maxWaiting, line);
    if (line.enabled())
      line.show(statusText(counted(), clockMs(CLOCK_MONOTONIC) - start, settings.forMs, writer.status(),
                           terminalWidth()));
    timespec ts{0, 200 * 1000000};
    nanosleep(&ts, nullptr);
  }
  // All reads are over before the writer is flushed, so the flush covers every sample.
  for (auto &w : workers)
    w->thread.join();
  writer.flush();
  WriterStatus ws = writer.status();
  if (line.enabled())
    line.show(statusText(counted(), clockMs(CLOCK_MONOTONIC) - start, settings.forMs, ws, terminalWidth()));
  line.end();
  // stop returning false means samples stay unwritten: status 1 with their count.
  if (!writer.stop()) {
    ws = writer.status();
    std::fprintf(stderr, "qvlrec: %llu samples could not be written to %s: %s\n",
                 static_cast<unsigned long long>(ws.waiting), where.c_str(), ws.error.c_str());
    return 1;
  }
  // Samples dropped while the store failed only give a warning; the exit status stays 0.
  if (ws.notKept > 0) {
    std::fprintf(stderr, "qvlrec: %llu samples were not kept while %s could not be written\n",
                 static_cast<unsigned long long>(ws.notKept), where.c_str());
  }
  return 0;
}

// export, plot and stats: parse their flags, open the database as a RecordReader (PostgreSQL or
// SQLite), run the one command and close it. Returns 0, 1 when the database cannot be read or the
// output fails, 2 on usage errors.
int readingCommand(const std::string &command, Arguments &a) {
  Common common;
  std::string error, csv, png, svg;
  bool longForm = false;
  while (a.more()) {
    if (commonFlag(a, common, error)) {
    } else if (command == "export" && a.take("--csv", csv, error)) {
    } else if (command == "export" && a.words[a.at] == "--long") {
      longForm = true;
      ++a.at;
    } else if (command == "plot" && (a.take("--png", png, error) || a.take("--svg", svg, error))) {
    } else {
      return usage("unknown argument " + a.words[a.at] + " for " + command);
    }
    if (!error.empty())
      return usage(error);
  }
  // png.empty() == svg.empty() holds when neither or both were given; plot needs exactly one.
  if (command == "plot" && png.empty() == svg.empty())
    return usage("plot needs one of --png FILE and --svg FILE");
  if (common.db.empty())
    common.db = defaultDatabase();
  std::unique_ptr<RecordReader> reader;
  sqlite3 *db = nullptr;
  PgConnection central;
  if (isPostgresUri(common.db)) {
    central = openPostgresForReading(common.db, error);
    if (central)
      reader = std::make_unique<PostgresReader>(central.get(), common.site);
  } else if (!common.site.empty()) {
    // --site only filters the central history; with an SQLite file it is a usage error.
    return usage("--site is for the central history (--db postgresql://...)");
  } else if ((db = openForReading(common.db, error)) != nullptr) {
    reader = std::make_unique<SqliteReader>(db);
  }
  // No reader means the open failed, and error holds why.
  if (!reader) {
    std::fprintf(stderr, "qvlrec: %s: %s\n", shown(common.db).c_str(), error.c_str());
    return 1;
  }
  bool ok = false;
  if (command == "export") {
    // No --csv, or --csv -, writes to standard output, which is never closed here.
    std::FILE *out = csv.empty() || csv == "-" ? stdout : std::fopen(csv.c_str(), "w");
    if (out == nullptr)
      error = csv + ": " + std::strerror(errno);
    else {
      ok = writeCsv(*reader, common.filter, longForm, out, error);
      // fclose can fail while flushing buffered output; that counts only when writing had
      // succeeded, so the first error is the one reported.
      if (out != stdout && std::fclose(out) != 0 && ok) {
        ok = false;
        error = csv + ": " + std::strerror(errno);
      }
    }
  } else if (command == "plot") {
    // Whichever of --png and --svg was given sets both the format and the file.
    std::string script = plotScript(*reader, common.filter, png.empty() ? PlotFormat::kSvg : PlotFormat::kPng,
                                    png.empty() ? svg : png, error);
    // An empty script means plotScript failed and set error; gnuplot is then not started.
    ok = !script.empty() && runGnuplot(script, error);
  } else {
    ok = writeStats(*reader, common.filter, stdout, error);
  }
  // The reader is destroyed before the SQLite handle it reads is closed; for PostgreSQL db is null
  // and sqlite3_close(nullptr) does nothing.
  reader.reset();
  sqlite3_close(db);
  if (!ok) {
    std::fprintf(stderr, "qvlrec: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// qvlrec audit and qvlrec journal: what people did and how the alarms moved, read-only.
int trailCommand(const std::string &command, Arguments &a) {
  std::string db, error, v;
  alarms::AuditQuery audit;
  alarms::JournalQuery journal;
  while (a.more()) {
    // Saved before take moves the cursor, for telling --from from --to and for the
    // unknown-argument message.
    std::string flag = a.words[a.at];
    if (a.take("--db", db, error)) {
    } else if (a.take("--from", v, error) || a.take("--to", v, error)) {
      auto t = parseTime(v);
      // error.empty() keeps take's missing-value message from being replaced.
      if (error.empty() && !t)
        error = flag + " " + v + ": " + errorText(TextError::kBadTime);
      else if (t && flag == "--from")
        audit.fromMs = journal.fromMs = *t;
      else if (t)
        audit.toMs = journal.toMs = *t;
    } else if (a.take("--device", v, error)) {
      char *end = nullptr;
      errno = 0;
      long n = std::strtol(v.c_str(), &end, 10);
      // Accepts 0 to 32767 only, with nothing after the digits and no overflow: 40000 or 3x is
      // refused.
      if (error.empty() && (v.empty() || *end != '\0' || errno != 0 || n < 0 || n > 32767))
        error = "--device " + v + ": a device number, 0 to 32767";
      audit.device = journal.device = static_cast<int>(n);
    } else if (a.take("--limit", v, error)) {
      char *end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      // strtoull accepts a leading minus and negates the result, so -5 is refused by its first
      // character; 0 is refused too.
      if (error.empty() && (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n == 0))
        error = "--limit " + v + ": a number of rows, 1 or more";
      audit.limit = journal.limit = static_cast<size_t>(n);
    } else if (command == "audit" && a.take("--user", v, error)) {
      audit.user = v;
    } else if (command == "journal" && a.take("--alarm", v, error)) {
      journal.monitor = v;
    } else {
      return usage("unknown argument " + flag + " for " + command);
    }
    if (!error.empty())
      return usage(error);
  }
  if (db.empty())
    db = defaultDatabase();
  // audit and journal read SQLite only; the URI in the message has its password masked.
  if (isPostgresUri(db))
    return usage(command + " reads SQLite databases only, not " + maskedUri(db));
  sqlite3 *handle = openForReading(db, error);
  if (handle == nullptr) {
    std::fprintf(stderr, "qvlrec: %s: %s\n", db.c_str(), error.c_str());
    return 1;
  }
  // Both queries carry the shared filters; only the one matching the command is used.
  bool ok = command == "audit" ? writeAuditTable(handle, audit, stdout, error)
                               : writeJournalTable(handle, journal, stdout, error);
  sqlite3_close(handle);
  if (!ok) {
    std::fprintf(stderr, "qvlrec: %s: %s\n", db.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

// qvlrec collect: the bridges' messages into the central history.
int collect(Arguments &a) {
  CollectOptions o;
  std::string broker, passwordFile, v, error;
  int port = 0;
  // The loop ends at the first error, including an unknown argument, which leaves the cursor where
  // it was.
  while (a.more() && error.empty()) {
    // A flag given twice keeps its last value; --site is the one flag that collects.
    if (a.take("--broker", broker, error) || a.take("--db", o.db, error) || a.take("--client-id", o.clientId, error) ||
        a.take("--spool", o.spoolPath, error) || a.take("--cafile", o.caFile, error) ||
        a.take("--username", o.username, error) || a.take("--password-file", passwordFile, error))
      continue;
    if (a.take("--site", v, error)) {
      // Each --site must pass validSite and adds one site, so several can be collected.
      if (error.empty() && !qvl::mqtt::validSite(v))
        error = "--site " + v + ": a site is one topic level without / + # (at most 64 characters)";
      o.sites.push_back(v);
      continue;
    }
    error = "unknown argument " + a.words[a.at] + " for collect";
  }
  if (!error.empty())
    return usage(error);
  if (broker.empty() || !qvl::mqtt::parseBroker(broker, o.host, port))
    return usage(broker.empty() ? "collect needs --broker HOST[:PORT]" : "--broker " + broker + ": say HOST or HOST:PORT");
  // An explicit port wins; otherwise 8883 with --cafile (TLS) and 1883 without.
  o.port = port != 0 ? port : o.caFile.empty() ? 1883 : 8883;
  // collect writes only to PostgreSQL; an SQLite path or no --db is a usage error.
  if (o.db.empty() || !isPostgresUri(o.db))
    return usage("collect writes into the central history: give --db postgresql://...");
  if (!checkPostgresUri(o.db, error))
    return usage(error);
  // An unreadable password file also ends with status 2.
  if (!passwordFile.empty() && !qvl::mqtt::readPasswordFile(passwordFile, o.password, error)) {
    std::fprintf(stderr, "qvlrec: %s\n", error.c_str());
    return 2;
  }
  // By default the client id carries the host name, so a collector started again on the same host
  // resumes the same MQTT session.
  if (o.clientId.empty())
    o.clientId = "qvlrec-collect-" + defaultSite();
  if (o.spoolPath.empty()) {
    // The id becomes part of a file name: / and NUL turn into _, so site/a gives
    // collect-site_a.spool in the default database's directory.
    std::string name = o.clientId;
    for (char &c : name)
      if (c == '/' || c == '\0')
        c = '_';
    std::string db = defaultDatabase();
    o.spoolPath = db.substr(0, db.rfind('/') + 1) + "collect-" + name + ".spool";
    makeParents(o.spoolPath);
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // runCollector watches the same stop flag, and its result is the exit status.
  return runCollector(o, stopRequested);
}

} // namespace

int main(int argc, char **argv) {
  if (auto done = qvl::answerInfoRequest(argc, argv, "qvlrec", kHelp))
    return *done;
  if (argc < 2)
    return usage("say record, export, plot, stats, audit, journal or collect");
  Arguments a;
  for (int i = 2; i < argc; ++i)
    a.words.push_back(argv[i]);
  std::string command = argv[1];
  // A --help or --version anywhere after the command is answered as though it were the only
  // argument, through a two-element argv built for the call.
  for (const std::string &w : a.words)
    if (w == "--help" || w == "--version")
      return *qvl::answerInfoRequest(2, std::vector<char *>{argv[0], const_cast<char *>(w.c_str())}.data(), "qvlrec",
                                     kHelp);
  if (command == "record")
    return record(a);
  if (command == "export" || command == "plot" || command == "stats")
    return readingCommand(command, a);
  if (command == "audit" || command == "journal")
    return trailCommand(command, a);
  if (command == "collect")
    return collect(a);
  return usage("unknown command " + command + ": say record, export, plot, stats, audit, journal or collect");
}
