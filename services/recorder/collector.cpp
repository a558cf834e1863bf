/*
 * Carries the bridges' MQTT messages into the central PostgreSQL history through an on-disk spool.
 * runCollector spools each message whose topic parseTopic recognises, together with its arrival
 * time, and syncs the file. It then hands the spool to CollectorSink::write in chunks and clears
 * the spool once all of it is written. CollectorSink holds the connection, each site's series list
 * and store, the newest (time, stale) of each channel used to skip republished values, and the
 * losses still to record. A failed write goes through lost() and leaves the spool offset
 * unchanged, so the same chunk is tried again.
 */
#include "services/recorder/collector.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "services/mqtt/broker.h"
#include "services/recorder/selection.h"
#include "services/recorder/spool.h"

namespace qvl::rec {

namespace {

// The unique index lets a redelivered alarm be skipped with ON CONFLICT DO NOTHING. site_status
// keeps every change, ordered by id, so that the latest status of a site or device can be compared
// with a new one.
constexpr const char *kCollectorSql =
    "CREATE TABLE IF NOT EXISTS site_alarm("
    " site text NOT NULL, device integer NOT NULL, name text NOT NULL, state text NOT NULL,"
    " alarm text NOT NULL DEFAULT '', t_ms bigint NOT NULL, payload text NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS site_alarm_once ON site_alarm(site, device, name, t_ms, state, alarm);"
    "CREATE TABLE IF NOT EXISTS site_status("
    " id bigserial PRIMARY KEY, site text NOT NULL, device integer, status text NOT NULL, t_ms bigint NOT NULL);"
    "CREATE INDEX IF NOT EXISTS site_status_of ON site_status(site, device, id);"
    "CREATE TABLE IF NOT EXISTS collector_loss(t_ms bigint NOT NULL, count bigint NOT NULL, reason text NOT NULL);";

bool digitsOnly(const std::string &text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A device as the bridge writes it in topics: its number, 0..32767, without leading zeros.
std::optional<int16_t> deviceNumber(const std::string &text) {
  // Rejects empty or non-digit text, more than five digits, and leading zeros such as "007", so
  // each device has one spelling; "0" passes, and "40000" passes here but fails the range check
  // below. stoi cannot overflow on five digits.
  if (!digitsOnly(text) || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
    return std::nullopt;
  int n = std::stoi(text);
  return n <= 32767 ? std::optional<int16_t>(static_cast<int16_t>(n)) : std::nullopt;
}

std::vector<std::string> splitTopic(const std::string &topic) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = topic.find('/', start);
    // substr clamps npos - start to the rest of the string. A trailing slash yields an empty last
    // level: "a/b/" gives a, b and "".
    out.push_back(topic.substr(start, slash - start));
    if (slash == std::string::npos)
      return out;
    start = slash + 1;
  }
}

int64_t wallNowMs() { return clockMs(CLOCK_REALTIME); }

} // namespace

std::string spoolRecord(int64_t receivedMs, const std::string &topic, const std::string &payload) {
  // The fields are separated by NULs, and write splits on the first two of them, so a payload may
  // itself hold NULs but the time and topic must not. Example: "5000\0qvl/a/status\0up".
  return std::to_string(receivedMs) + '\0' + topic + '\0' + payload;
}

Topic parseTopic(const std::string &topic) {
  Topic t;
  std::vector<std::string> w = splitTopic(topic);
  // Anything that is not qvl/<site>/... with at least three levels and a non-empty site stays
  // kOther.
  if (w.size() < 3 || w[0] != "qvl" || w[1].empty())
    return t;
  t.site = w[1];
  if (w.size() == 3 && w[2] == "status") {
    t.kind = Topic::kSiteStatus;
  } else if (w.size() == 4 && w[3] == "status") {
    t.kind = Topic::kDeviceStatus;
  } else if (w.size() == 5 && (w[3] == "value" || w[3] == "alarm") && !w[4].empty()) {
    t.kind = w[3] == "value" ? Topic::kValue : Topic::kAlarm;
    t.name = w[4];
  }
  // Every kind except site status carries a device in the third level. A device that is not in the
  // canonical form turns the whole topic into kOther, as in qvl/a/07/status.
  if (t.kind != Topic::kOther && t.kind != Topic::kSiteStatus) {
    t.device = w[2];
    if (!deviceNumber(t.device))
      t.kind = Topic::kOther;
  }
  return t;
}

std::vector<std::string> collectSubscriptions(const std::vector<std::string> &sites) {
  std::vector<std::string> out;
  // With no sites given, the single-level wildcard covers every site, with four filters per site.
  for (const std::string &site : sites.empty() ? std::vector<std::string>{"+"} : sites)
    for (const char *rest : {"/status", "/+/status", "/+/value/+", "/+/alarm/+"})
      out.push_back("qvl/" + site + rest);
  return out;
}

void CollectorSink::loss(uint64_t count, const std::string &reason) {
  std::fprintf(stderr, "qvlrec collect: %llu lost: %s\n", static_cast<unsigned long long>(count), reason.c_str());
  losses_.emplace_back(count, reason);
}

void CollectorSink::lost() {
  // A broken connection is dropped so that connect opens a new one. A live connection left inside
  // a failed transaction is rolled back so that the next BEGIN starts clean.
  if (conn_ && PQstatus(conn_.get()) != CONNECTION_OK)
    conn_.reset();
  else if (conn_ && PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
    std::string ignored;
    pgExec(conn_.get(), "ROLLBACK", ignored);
  }
}

bool CollectorSink::connect(std::string &error) {
  if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK)
    return true;
  conn_ = connectPostgres(uri_, error);
  if (!conn_)
    return false;
  if (!setUpPostgresSchema(conn_.get(), error) || !pgExec(conn_.get(), kCollectorSql, error)) {
    lost();
    return false;
  }
  // newest_ is loaded once per sink. After a reconnect, the map in memory already holds what this
  // sink wrote since then.
  if (newestLoaded_)
    return true;
  // Seeds newest_ with the latest sample of each series, where a stale sample wins a tie on time.
  // Its key is built like write's "site/device/channel", using the name, or the number when there
  // is no name.
  PGresult *r = PQexec(conn_.get(),
                       "SELECT c.site, c.device, coalesce(c.name, c.number), s.t_ms, coalesce(s.stale, 0) "
                       "FROM series c JOIN LATERAL (SELECT t_ms, stale FROM sample WHERE series = c.id "
                       "ORDER BY t_ms DESC, stale DESC NULLS LAST LIMIT 1) s ON true");
  bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok)
    error = pgError(conn_.get(), r);
  for (int i = 0; ok && i < PQntuples(r); ++i) {
    if (PQgetisnull(r, i, 2))
      continue;
    std::string key = std::string(PQgetvalue(r, i, 0)) + '/' + PQgetvalue(r, i, 1) + '/' + PQgetvalue(r, i, 2);
    std::pair<int64_t, bool> mark{std::stoll(PQgetvalue(r, i, 3)), std::string(PQgetvalue(r, i, 4)) == "1"};
    auto [at, made] = newest_.emplace(key, mark);
    // Pairs compare by time first and then by stale (false before true), so when two series map to
    // one key, the larger mark is kept.
    if (!made && at->second < mark)
      at->second = mark;
  }
  PQclear(r);
  if (!ok) {
    lost();
    return false;
  }
  newestLoaded_ = true;
  return true;
}

bool CollectorSink::write(const std::vector<std::string> &records, std::string &error) {
  error.clear(); // the store's calls take an empty one
  if (!connect(error))
    return false;
  struct Pending {
    std::vector<Sample> samples;
    std::map<std::string, std::pair<int64_t, bool>> newest;
  };
  std::map<std::string, Pending> values;
  struct Event {
    Topic topic;
    int64_t receivedMs = 0;
    std::string payload, state, alarm;
    int64_t timeMs = 0;
  };
  std::vector<Event> events;
  uint64_t bad = 0;
  for (const std::string &record : records) {
    // second stays npos when there is no first NUL. A record that lacks either separator, or whose
    // time is not all digits, counts as bad.
    size_t first = record.find('\0'), second = first == std::string::npos ? first : record.find('\0', first + 1);
    if (second == std::string::npos || !digitsOnly(record.substr(0, first))) {
      ++bad;
      continue;
    }
    Event e;
    e.receivedMs = std::stoll(record.substr(0, first));
    e.topic = parseTopic(record.substr(first + 1, second - first - 1));
    e.payload = record.substr(second + 1);
    // Topics the collector does not handle are skipped without being counted as bad.
    if (e.topic.kind == Topic::kOther)
      continue;
    if (e.topic.kind == Topic::kSiteStatus || e.topic.kind == Topic::kDeviceStatus) {
      // Status payloads are stored as raw text and must be 1 to 1000 bytes long.
      if (e.payload.empty() || e.payload.size() > 1000) {
        ++bad;
        continue;
      }
      events.push_back(std::move(e));
      continue;
    }
    // Parsing without exceptions yields a discarded value on malformed JSON, and is_object rejects
    // it.
    nlohmann::json j = nlohmann::json::parse(e.payload, nullptr, false);
    if (!j.is_object() || !j.contains("time") || !j["time"].is_number_integer()) {
      ++bad;
      continue;
    }
    e.timeMs = j["time"].get<int64_t>();
    if (e.topic.kind == Topic::kAlarm) {
      if (!j.contains("state") || !j["state"].is_string()) {
        ++bad;
        continue;
      }
      e.state = j["state"].get<std::string>();
      if (j.contains("alarm") && j["alarm"].is_string())
        e.alarm = j["alarm"].get<std::string>();
      events.push_back(std::move(e));
      continue;
    }
    // A value.
    Sample s;
    s.wallMs = e.timeMs;
    s.monoMs = 0;
    // A missing "value" reads as null, which gives a sample with neither a value nor a text.
    const nlohmann::json &v = j.contains("value") ? j["value"] : nlohmann::json();
    if (v.is_number())
      s.value = v.get<double>();
    else if (v.is_string())
      s.text = v.get<std::string>();
    else if (!v.is_null()) {
      ++bad;
      continue;
    }
    // A nonzero router field takes precedence and marks the sample as coming from the router.
    // Otherwise the payload's outcome is used, and -1 when there is none.
    if (j.contains("router") && j["router"].is_number_integer() && j["router"].get<int64_t>() != 0) {
      s.outcome = static_cast<int32_t>(j["router"].get<int64_t>());
      s.source = Source::kRouter;
    } else if (j.contains("outcome") && j["outcome"].is_number_integer()) {
      s.outcome = static_cast<int32_t>(j["outcome"].get<int64_t>());
    } else {
      s.outcome = -1;
    }
    s.goodMs = j.contains("good") && j["good"].is_number_integer() ? j["good"].get<int64_t>() : 0;
    s.stale = j.contains("stale") && j["stale"].is_boolean() && j["stale"].get<bool>();
    Series series;
    series.device = *deviceNumber(e.topic.device);
    (digitsOnly(e.topic.name) ? series.number : series.name) = e.topic.name;
    if (j.contains("unit") && j["unit"].is_string())
      series.unit = j["unit"].get<std::string>();
    std::string key = e.topic.site + '/' + e.topic.device + '/' + e.topic.name;
    std::pair<int64_t, bool> mark{s.wallMs, s.stale};
    Pending &p = values[e.topic.site];
    // The batch's own map is checked first, so repeats within one batch are compared with each
    // other; it is seeded from newest_ on first sight. A sample is kept only when its mark is
    // strictly newer: at an equal time, stale after live is kept, but live after stale is dropped.
    auto known = p.newest.find(key);
    if (known == p.newest.end()) {
      auto stored = newest_.find(key);
      if (stored != newest_.end())
        known = p.newest.emplace(key, stored->second).first;
    }
    if (known != p.newest.end() && !(known->second < mark))
      continue; // published again: already kept
    // These marks reach newest_ only after the site's store write succeeds, so a failed batch is
    // judged again against the old marks.
    p.newest[key] = mark;
    Site &site = sites_[e.topic.site];
    // A new series is appended to the site's list, and its position becomes the sample's series
    // index.
    auto [at, made] = site.index.emplace(series, site.series.size());
    if (made)
      site.series.push_back(series);
    s.series = at->second;
    p.samples.push_back(std::move(s));
  }
  for (auto &[name, pending] : values) {
    if (pending.samples.empty())
      continue;
    Site &site = sites_[name];
    if (!site.store)
      site.store = std::make_unique<PostgresStore>(uri_, name);
    // Sites are written one after another. When a later site fails, the earlier ones are already
    // stored and their marks are in newest_, so the retry skips their samples as not newer.
    if (!site.store->write(pending.samples, site.series, error)) {
      lost();
      return false;
    }
    values_ += pending.samples.size();
    for (auto &[key, mark] : pending.newest)
      newest_[key] = mark;
  }
  // Messages that do not read are counted once they are behind (the write below may be
  // tried again, and they would be counted again).
  std::vector<std::pair<uint64_t, std::string>> losses = losses_;
  const std::string unreadable = "messages that do not read as a bridge's";
  if (bad > 0)
    losses.emplace_back(bad, unreadable);
  if (events.empty() && losses.empty())
    return true;
  // Events and losses go in one transaction: either all of them land, or the rollback in lost()
  // leaves the whole batch to be tried again.
  if (!pgExec(conn_.get(), "BEGIN", error)) {
    lost();
    return false;
  }
  bool ok = true;
  for (const Event &e : events) {
    std::string device = e.topic.device, received = std::to_string(e.receivedMs), time = std::to_string(e.timeMs);
    PGresult *r;
    if (e.topic.kind == Topic::kAlarm) {
      // A repeat of the same site, device, name, time, state and alarm hits site_alarm_once and is
      // ignored.
      const char *params[] = {e.topic.site.c_str(), device.c_str(),  e.topic.name.c_str(), e.state.c_str(),
                              e.alarm.c_str(),      time.c_str(),    e.payload.c_str()};
      r = PQexecParams(conn_.get(),
                       "INSERT INTO site_alarm(site, device, name, state, alarm, t_ms, payload) "
                       "VALUES($1, $2::integer, $3, $4, $5, $6::bigint, $7) ON CONFLICT DO NOTHING",
                       7, nullptr, params, nullptr, nullptr, 0);
    } else {
      // A site status has no device, so it passes NULL, which IS NOT DISTINCT FROM then matches
      // against the stored NULL. A status is inserted only when it differs from the latest one
      // stored, and its time is the arrival time because its payload is not parsed.
      const char *params[] = {e.topic.site.c_str(), device.empty() ? nullptr : device.c_str(), e.payload.c_str(),
                              received.c_str()};
      r = PQexecParams(conn_.get(),
                       "INSERT INTO site_status(site, device, status, t_ms) SELECT $1, $2::integer, $3, $4::bigint "
                       "WHERE (SELECT status FROM site_status WHERE site = $1 AND device IS NOT DISTINCT FROM "
                       "$2::integer ORDER BY id DESC LIMIT 1) IS DISTINCT FROM $3",
                       4, nullptr, params, nullptr, nullptr, 0);
    }
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok)
      error = pgError(conn_.get(), r);
    PQclear(r);
    if (!ok)
      break;
  }
  // All the losses of this write share one timestamp.
  std::string now = std::to_string(wallNowMs());
  for (size_t i = 0; ok && i < losses.size(); ++i) {
    std::string count = std::to_string(losses[i].first);
    const char *params[] = {now.c_str(), count.c_str(), losses[i].second.c_str()};
    PGresult *r = PQexecParams(conn_.get(),
                               "INSERT INTO collector_loss(t_ms, count, reason) VALUES($1::bigint, $2::bigint, $3)", 3,
                               nullptr, params, nullptr, nullptr, 0);
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok)
      error = pgError(conn_.get(), r);
    PQclear(r);
  }
  if (!ok || !pgExec(conn_.get(), "COMMIT", error)) {
    lost();
    return false;
  }
  // Only after the commit are the pending losses recorded and the bad count final.
  losses_.clear();
  if (bad > 0) {
    notUnderstood_ += bad;
    std::fprintf(stderr, "qvlrec collect: %llu lost: %s\n", static_cast<unsigned long long>(bad), unreadable.c_str());
  }
  return true;
}

int runCollector(const CollectOptions &o, const std::atomic<bool> &stop) {
  Spool spool;
  uint64_t dropped = 0;
  std::string error;
  // The spool reports how many bytes of a torn end it dropped, and that is recorded as a single
  // loss.
  if (!spool.open(o.spoolPath, dropped, error)) {
    std::fprintf(stderr, "qvlrec collect: %s\n", error.c_str());
    return 1;
  }
  CollectorSink sink(o.db);
  if (dropped > 0)
    sink.loss(1, "the torn end of the spool (" + std::to_string(dropped) + " bytes) was dropped");
  mqtt::Broker broker;
  mqtt::BrokerOptions b;
  b.host = o.host;
  b.port = o.port;
  b.clientId = o.clientId;
  b.caFile = o.caFile;
  b.username = o.username;
  b.password = o.password;
  b.keepaliveS = 30;
  b.subscriptions = collectSubscriptions(o.sites);
  if (!broker.start(b, error)) {
    std::fprintf(stderr, "qvlrec collect: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "qvlrec collect: from %s:%d as %s into %s, spool %s\n", o.host.c_str(), o.port,
               o.clientId.c_str(), maskedUri(o.db).c_str(), o.spoolPath.c_str());
  uint64_t offset = 0;
  bool failing = false, wasConnected = false;
  int64_t nextTryMs = 0;
  std::string lastError;
  // Drains the wake descriptor and then spools every recognised message, with one fdatasync for
  // each batch appended. A failed append is recorded as a loss.
  auto take = [&] {
    broker.drainWake();
    bool appended = false;
    for (const mqtt::Request &m : broker.takeRequests()) {
      if (parseTopic(m.topic).kind == Topic::kOther)
        continue;
      std::string why;
      if (!spool.append(spoolRecord(wallNowMs(), m.topic, m.payload), why))
        sink.loss(1, "a message from " + m.topic + " could not be spooled: " + why);
      appended = true;
    }
    if (appended)
      ::fdatasync(spool.fd());
  };
  for (;;) {
    bool stopping = stop.load();
    pollfd p{broker.wakeFd(), POLLIN, 0};
    // While stopping, the loop does not wait: it makes one more drain and write pass and then
    // breaks.
    if (!stopping)
      ::poll(&p, 1, failing ? 200 : 500);
    take();
    bool connected = broker.connected();
    if (connected != wasConnected)
      std::fprintf(stderr, "qvlrec collect: broker %s\n", connected ? "connected" : "away");
    wasConnected = connected;
    int64_t now = clockMs(CLOCK_MONOTONIC);
    // Writes in chunks read with a limit of 1 << 20 from offset. It also runs on an empty spool
    // while losses are pending, so that those are recorded. After a failure, retries wait for
    // nextTryMs on the monotonic clock.
    while ((spool.size() > offset || sink.hasLosses()) && now >= nextTryMs) {
      std::vector<std::string> records;
      uint64_t next = offset;
      if (!spool.read(offset, 1 << 20, records, next, error)) {
        std::fprintf(stderr, "qvlrec collect: %s\n", error.c_str());
        return 1;
      }
      if (!sink.write(records, error)) {
        if (!failing || error != lastError)
          std::fprintf(stderr, "qvlrec collect: the database is away (%s); messages wait in the spool\n",
                       error.c_str());
        failing = true;
        lastError = error;
        nextTryMs = now + 1000;
        break;
      }
      if (failing)
        std::fprintf(stderr, "qvlrec collect: the database is back\n");
      failing = false;
      lastError.clear();
      // The offset advances only after a successful write, so a chunk that failed is read again.
      offset = next;
      if (offset >= spool.size()) {
        // Once everything is written, the spool is emptied and reading starts over from 0.
        if (spool.size() > 0 && !spool.clear(error))
          std::fprintf(stderr, "qvlrec collect: %s\n", error.c_str());
        offset = 0;
        break;
      }
    }
    if (stopping)
      break;
  }
  broker.stop("");
  // Spools what arrived before the broker stopped. It is not written now, and the closing line
  // tells whether anything is left in the spool for the next run.
  take();
  std::fprintf(stderr, "qvlrec collect: stopped; %llu values written%s\n",
               static_cast<unsigned long long>(sink.valuesWritten()),
               spool.size() > offset ? ", the rest stays in the spool" : "");
  return 0;
}

} // namespace qvl::rec
