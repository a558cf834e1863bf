// qvlrec collect: the central history fed by the bridges of every site. The collector
// subscribes (QoS 1, a persistent session) to what the bridges publish under
// qvl/<site>/..., appends every message to its spool at once, and writes the spool into
// PostgreSQL: values as samples of the site's series, alarms into site_alarm, statuses
// into site_status. The spool is emptied once all of it is written, so a database
// server that is away only makes the spool grow; a collector killed and started again
// writes what its spool holds and what the broker kept for its session.
//
// What the bridges publish again (retained messages after a subscription, everything
// after a bridge reconnected, a redelivery) is written once: a value only when its
// (time, stale) is newer than the newest the database holds of its channel, an alarm
// only once per (time, state, operator state), a status only when it changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/recorder/postgres_connection.h"
#include "services/recorder/postgres_store.h"

namespace qvl::rec {

struct CollectOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::vector<std::string> sites; // empty: every site
  std::string db;                 // postgresql://...
  std::string clientId;
  std::string caFile, username, password;
  std::string spoolPath;
};

// A message as the spool keeps it: when it arrived (UTC ms), its topic and payload.
std::string spoolRecord(int64_t receivedMs, const std::string &topic, const std::string &payload);

// What a topic under qvl/ is to the collector.
struct Topic {
  enum Kind { kOther, kSiteStatus, kDeviceStatus, kValue, kAlarm } kind = kOther;
  std::string site, device, name; // name: the channel or the alarm
};
Topic parseTopic(const std::string &topic);

// The subscriptions for the sites (every site when none is named).
std::vector<std::string> collectSubscriptions(const std::vector<std::string> &sites);

// Writes spooled messages into the central history.
class CollectorSink {
public:
  explicit CollectorSink(std::string uri) : uri_(std::move(uri)) {}
  // Writes the records (spoolRecord's form); false with a message when the database
  // cannot take them now (nothing of them counts as written: they are written again,
  // what already went in is recognised then). Messages that do not read are counted in
  // notUnderstood() and recorded as a loss.
  bool write(const std::vector<std::string> &records, std::string &error);
  // A loss to record in collector_loss (kept until the database takes it).
  void loss(uint64_t count, const std::string &reason);
  bool hasLosses() const { return !losses_.empty(); }
  uint64_t notUnderstood() const { return notUnderstood_; }
  uint64_t valuesWritten() const { return values_; }

private:
  struct Site {
    std::unique_ptr<PostgresStore> store;
    std::vector<Series> series;
    std::map<Series, size_t> index;
  };
  bool connect(std::string &error);
  void lost();

  std::string uri_;
  PgConnection conn_;
  std::map<std::string, Site> sites_;
  // Newest (time, stale) of each channel the database holds: "site/device/channel".
  std::map<std::string, std::pair<int64_t, bool>> newest_;
  bool newestLoaded_ = false;
  std::vector<std::pair<uint64_t, std::string>> losses_;
  uint64_t notUnderstood_ = 0, values_ = 0;
};

// Runs until stop is set; the exit status.
int runCollector(const CollectOptions &options, const std::atomic<bool> &stop);

} // namespace qvl::rec
