/*
 * Builds the dashboard's overview JSON. It makes one object per device that has a poller, holding
 * its channel count, how many readable channels are watched and how many of those are stale,
 * whether it answers, and its alarm counts by state. A top-level router flag turns false when any
 * device reports the router unreachable or its connection lost. The catalog says which channels
 * exist. Reading them through the poller with no wait registers interest, which is what keeps them
 * polled.
 */
#include "services/web/overview.h"

#include <chrono>

#include "platform/codes.h"
#include "services/alarms/alarm_book.h"
#include "services/web/catalog.h"
#include "services/web/json.h"
#include "services/web/poller.h"

namespace qvl::web {
namespace {

using nlohmann::json;

// The router cannot be reached at all: every device's exchange fails this way.
bool routerGone(int routerCode) {
  return routerCode == codes::route::kUnreachable || routerCode == codes::route::kConnectionLost;
}

} // namespace

json overviewJson(const std::vector<int16_t> &devices, const std::function<Poller *(int16_t)> &poller,
                  Catalog &catalog, alarms::AlarmBook *book) {
  json out = json::array();
  // Starts true and is cleared only by a device whose health code says the router is gone. A
  // device never heard from (code -1) leaves it alone.
  bool router = true;
  for (int16_t device : devices) {
    Poller *p = poller(device);
    if (!p)
      continue;
    json d = {{"device", device}, {"error", nullptr}, {"channels", nullptr}, {"watched", 0}, {"stale", 0}};
    auto list = catalog.cached(device);
    // A missing cached list, or a cached one that failed in the router, is asked for again through
    // the device's poller.
    if (!list || list->routerCode != 0)
      list = catalog.channels(*p, false);
    std::vector<std::string> readable;
    // When the list failed, channels stays null and readable stays empty, so watched and stale
    // come out 0.
    if (list && list->routerCode == 0 && list->outcome == 0) {
      d["channels"] = list->channels.size();
      for (auto &c : list->channels) {
        auto enabled = c.attributes.find('E');
        // A channel counts as enabled unless its E attribute is exactly "0", so a channel without
        // E is enabled.
        if (c.access.readable && (enabled == c.attributes.end() || enabled->second != "0"))
          readable.push_back(c.number);
      }
    }
    // Watched from now on for a while; the samples are those held, without waiting.
    if (auto samples = p->read(readable, 0)) {
      int stale = 0, watched = 0;
      for (auto &s : *samples) {
        // Only taken samples count. Channels still busy or never read add nothing, so watched can
        // be below channels.
        watched += s.taken;
        stale += s.taken && s.stale;
      }
      d["watched"] = watched;
      d["stale"] = stale;
    }
    Health h = p->health();
    // A negative code means no exchange yet, so online is null rather than false.
    if (h.routerCode < 0) {
      d["online"] = nullptr;
    } else {
      d["online"] = h.routerCode == 0;
      if (h.routerCode != 0)
        d["error"] = errorJson(exchangeErrorSource(h.routerCode), h.routerCode)["error"];
      router = router && !routerGone(h.routerCode);
    }
    // Starts at 0 for all four states. Alarms in the normal state are skipped, and with no book
    // every count stays 0.
    json counts = {{"unacknowledged", 0}, {"acknowledged", 0}, {"returned", 0}, {"shelved", 0}};
    if (book)
      for (auto &a : book->alarms(device, false))
        if (a.state != alarms::State::kNormal)
          counts[std::string(alarms::stateName(a.state))] = counts[std::string(alarms::stateName(a.state))].get<int>() + 1;
    d["alarms"] = counts;
    out.push_back(d);
  }
  // time is wall-clock milliseconds since the epoch, taken after every device was visited.
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return {{"time", now}, {"router", router}, {"devices", out}};
}

} // namespace qvl::web
