#include "services/web/server.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/ini.h"
#include "services/web/bounded_server.h"
#include "services/web/catalog.h"
#include "services/web/codes.h"
#include "services/web/events.h"
#include "services/web/json.h"
#include "services/web/metrics.h"
#include "services/web/poller.h"
#include "services/web/replies.h"
#include "services/web/requests.h"
#include "services/web/token.h"
#include "services/web/trends.h"

namespace qvl::web {
namespace {

using nlohmann::json;

constexpr size_t kMaxPayload = 16 * 1024;  // anything larger is refused before it is read
constexpr size_t kMaxRequest = 64 * 1024;  // request line, headers and body together
constexpr size_t kMaxChannelsAsked = 64;   // channels in one read or stream
constexpr int kKeepAliveMs = 15000;        // a comment line keeps idle streams open
constexpr size_t kMaxTrendPoints = 5000;
constexpr int kReadWaitMs = 15000;         // a read waits this long at most for the poller
constexpr int64_t kDefaultTrendWindowMs = 3600 * 1000;

int httpStatus(int webCode) {
  switch (webCode) {
  case kBadParameter:
  case kBadBody:
  case kBadRequest: return 400;
  case kNoToken: return 401;
  case kNoSuchDevice:
  case kNotFound: return 404;
  case kBadMethod: return 405;
  case kTooLarge: return 413;
  case kNoReply: return 504;
  case kTooManyStreams:
  case kNoDatabase:
  case kStopping: return 503;
  }
  return 500;
}

void sendJson(httplib::Response &res, int status, const json &j) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dumpJson(j), "application/json");
}

void sendError(httplib::Response &res, CodeSource source, int code, const std::string &detail = "") {
  json j = errorJson(source, code);
  if (!detail.empty())
    j["error"]["detail"] = detail;
  int status = source == CodeSource::Web ? httpStatus(code) : source == CodeSource::Router ? 502 : 422;
  sendJson(res, status, j);
}

// A failed exchange with the router (or no reply in time).
void sendExchangeError(httplib::Response &res, int routerCode) {
  sendError(res, exchangeErrorSource(routerCode), routerCode);
}

bool readInt64(const std::string &text, int64_t &out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

std::optional<int16_t> deviceNumber(const std::string &text) {
  int64_t v = 0;
  if (text.size() > 5 || !readInt64(text, v) || v < 0 || v > 32767)
    return std::nullopt;
  return static_cast<int16_t>(v);
}

// The catalog's entry for a channel word (full number or name), if it is known.
const ChannelInfo *lookup(const DeviceChannels *list, const std::string &word) {
  if (!list)
    return nullptr;
  for (auto &c : list->channels) {
    if (c.number == word)
      return &c;
    auto name = c.attributes.find('N');
    if (name != c.attributes.end() && !name->second.empty() && equalsNoCase(name->second, word))
      return &c;
  }
  return nullptr;
}

std::string attribute(const ChannelInfo &c, char letter) {
  auto it = c.attributes.find(letter);
  return it == c.attributes.end() ? std::string() : it->second;
}

json channelJson(const ChannelInfo &c) {
  json attrs = json::object();
  for (auto &[letter, value] : c.attributes)
    attrs[std::string(1, letter)] = value;
  json j = {{"number", c.number},       {"channel", c.channel},
            {"slot", c.slot},           {"type", c.type},
            {"name", attribute(c, 'N')}, {"unit", attribute(c, 'U')},
            {"mode", attribute(c, 'M')}, {"enabled", attribute(c, 'E') != "0"},
            {"readable", c.access.readable}, {"writable", c.access.writable},
            {"attributes", attrs},      {"outcome", c.outcome}};
  if (c.outcome > 0)
    j["text"] = codeText(CodeSource::Device, c.outcome);
  return j;
}

std::string sseFrame(const std::string &kind, const std::string &data) {
  return "event: " + kind + "\ndata: " + data + "\n\n";
}

} // namespace

WebServer::WebServer(Settings settings, std::string token, std::string iniPath)
    : settings_(std::move(settings)), token_(std::move(token)), iniPath_(std::move(iniPath)),
      http_(std::make_unique<BoundedServer>(kMaxRequest)), hub_(std::make_unique<EventHub>(settings_.maxStreams)),
      counters_(std::make_unique<Counters>()), catalog_(std::make_unique<Catalog>(std::chrono::seconds(10))) {
  // Every stream holds a worker while it is open; the rest serve the API.
  size_t workers = settings_.maxStreams + 8;
  http_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  http_->set_payload_max_length(kMaxPayload);
  // Headers and body go out in separate writes; without this each answer on a kept
  // connection waits for the peer's delayed acknowledgement.
  http_->set_tcp_nodelay(true);
  http_->set_keep_alive_max_count(100);
  http_->set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                                  "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'"},
  });
  routes();
  for (auto &[device, channels] : settings_.watch)
    if (Poller *p = poller(device))
      p->watch(channels, false);
}

WebServer::~WebServer() {
  stop();
  std::lock_guard lock(mutex_);
  pollers_.clear();
}

int WebServer::bind() {
  if (settings_.port == 0)
    return http_->bind_to_any_port(settings_.host);
  return http_->bind_to_port(settings_.host, settings_.port) ? settings_.port : -1;
}

bool WebServer::serve() { return http_->listen_after_bind(); }

void WebServer::stop() {
  hub_->closeAll();
  http_->stop();
}

std::vector<int16_t> WebServer::devices() {
  std::vector<int16_t> out;
  IniFile ini = IniFile::load(iniPath_);
  for (auto &section : ini.sections()) {
    if (section.size() <= 6 || !equalsNoCase(section.substr(0, 6), "Device"))
      continue;
    if (auto n = deviceNumber(section.substr(6)))
      out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Poller *WebServer::poller(int16_t device) {
  auto known = devices();
  if (std::find(known.begin(), known.end(), device) == known.end())
    return nullptr;
  std::lock_guard lock(mutex_);
  auto &p = pollers_[device];
  if (!p) {
    PollerOptions options;
    options.intervalMs = settings_.intervalMs;
    p = std::make_unique<Poller>(device, options, *hub_, *counters_);
  }
  return p.get();
}

void WebServer::routes() {
  auto &s = *http_;

  // Finds the device of a /api/devices/N/... path, or answers 404.
  auto devicePoller = [this](const httplib::Request &req, httplib::Response &res) -> Poller * {
    auto n = deviceNumber(req.matches[1]);
    Poller *p = n ? poller(*n) : nullptr;
    if (!p)
      sendError(res, CodeSource::Web, kNoSuchDevice);
    return p;
  };
  auto authorised = [this](const httplib::Request &req, httplib::Response &res) {
    if (bearerMatches(req.get_header_value("Authorization"), token_))
      return true;
    res.set_header("WWW-Authenticate", "Bearer");
    sendError(res, CodeSource::Web, kNoToken);
    return false;
  };
  // The device a write or command goes to, once the token is right; else answered.
  auto authorisedPoller = [devicePoller, authorised](const httplib::Request &req, httplib::Response &res) {
    return authorised(req, res) ? devicePoller(req, res) : nullptr;
  };
  s.Get("/api/devices", [this](const httplib::Request &, httplib::Response &res) {
    json list = json::array();
    for (int16_t device : devices()) {
      json d = {{"device", device}, {"slots", json::array()}};
      Poller *p = poller(device);
      if (!p)
        continue;
      DeviceSlots slots = catalog_->slots(*p);
      if (slots.routerCode != 0) {
        d["error"] = errorJson(exchangeErrorSource(slots.routerCode), slots.routerCode)["error"];
      } else if (slots.outcome != 0) {
        d["error"] = errorJson(CodeSource::Device, slots.outcome)["error"];
      } else {
        for (auto &slot : slots.slots)
          d["slots"].push_back({{"slot", slot.slot}, {"type", slot.type}, {"channels", slot.channels}});
      }
      list.push_back(d);
    }
    sendJson(res, 200, {{"devices", list}});
  });

  s.Get(R"(/api/devices/(\d+)/channels)", [this, devicePoller](const httplib::Request &req, httplib::Response &res) {
    Poller *p = devicePoller(req, res);
    if (!p)
      return;
    auto list = catalog_->channels(*p, req.has_param("refresh"));
    if (list->routerCode != 0)
      return sendExchangeError(res, list->routerCode);
    if (list->outcome != 0)
      return sendError(res, CodeSource::Device, list->outcome);
    json channels = json::array();
    for (auto &c : list->channels)
      channels.push_back(channelJson(c));
    sendJson(res, 200, {{"device", p->device()}, {"prefix", list->prefix}, {"channels", channels}});
  });

  s.Get(R"(/api/devices/(\d+)/read)", [devicePoller](const httplib::Request &req, httplib::Response &res) {
    Poller *p = devicePoller(req, res);
    if (!p)
      return;
    auto channels = parseChannelList(req.get_param_value("channels"), kMaxChannelsAsked);
    if (!channels)
      return sendError(res, CodeSource::Web, kBadParameter, "channels: up to 64 channel names or numbers, by commas");
    auto samples = p->read(*channels, kReadWaitMs);
    if (!samples)
      return sendError(res, CodeSource::Web, kBadParameter, "the device watches as many channels as it may");
    json values = json::array();
    for (auto &sample : *samples)
      values.push_back(sampleJson(sample));
    sendJson(res, 200, {{"device", p->device()}, {"values", values}});
  });

  s.Get(R"(/api/devices/(\d+)/alarms)", [devicePoller](const httplib::Request &req, httplib::Response &res) {
    Poller *p = devicePoller(req, res);
    if (!p)
      return;
    AlarmList a = p->alarms(kReadWaitMs);
    if (!a.taken)
      return sendError(res, CodeSource::Web, kNoReply);
    if (a.routerCode != 0)
      return sendExchangeError(res, a.routerCode);
    sendJson(res, 200, alarmsJson(p->device(), a));
  });

  // A refused body: too large (413) or not what the call takes (400), with the reason.
  auto refuse = [](httplib::Response &res, const httplib::Request &req, const std::string &why) {
    sendError(res, CodeSource::Web, req.body.size() > kMaxBody ? kTooLarge : kBadBody, why);
  };

  s.Post(R"(/api/devices/(\d+)/write)", [authorisedPoller, refuse](const httplib::Request &req,
                                                                             httplib::Response &res) {
    Poller *p = authorisedPoller(req, res);
    if (!p)
      return;
    std::string why;
    auto w = readWriteBody(req.body, why);
    if (!w)
      return refuse(res, req, why);
    Exchange ex = p->command("WRITE " + w->channel + " " + w->value);
    if (ex.routerCode != 0)
      return sendExchangeError(res, ex.routerCode);
    int outcome = judgeOutcome(ex, "WRITE failed");
    p->refresh(w->channel);
    if (outcome != 0) {
      json e = errorJson(CodeSource::Device, outcome);
      e["error"]["reply"] = ex.reply;
      return sendJson(res, 422, e);
    }
    sendJson(res, 200, {{"device", p->device()}, {"channel", w->channel}, {"value", w->value}, {"outcome", 0},
                        {"reply", ex.reply}});
  });

  s.Post(R"(/api/devices/(\d+)/command)", [authorisedPoller, refuse](const httplib::Request &req,
                                                                               httplib::Response &res) {
    Poller *p = authorisedPoller(req, res);
    if (!p)
      return;
    std::string why;
    auto line = readCommandBody(req.body, why);
    if (!line)
      return refuse(res, req, why);
    Exchange ex = p->command(*line);
    if (ex.routerCode != 0)
      return sendExchangeError(res, ex.routerCode);
    json out = {{"device", p->device()}, {"line", *line}, {"reply", ex.reply}};
    out["outcome"] = ex.outcome >= 0 ? json(ex.outcome) : json(nullptr);
    out["text"] = ex.outcome >= 0 ? codeText(CodeSource::Device, ex.outcome) : "";
    sendJson(res, 200, out);
  });

  s.Get("/api/trends", [this](const httplib::Request &req, httplib::Response &res) {
    TrendQuery q;
    auto channels = parseChannelList(req.get_param_value("channels"), kMaxChannelsAsked);
    if (!channels)
      return sendError(res, CodeSource::Web, kBadParameter, "channels: up to 64 channel names or numbers, by commas");
    q.channels = *channels;
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    int64_t v = 0;
    q.to = now;
    if (req.has_param("to") && !(readInt64(req.get_param_value("to"), v) && (q.to = v, true)))
      return sendError(res, CodeSource::Web, kBadParameter, "to: milliseconds since 1970");
    q.from = q.to - kDefaultTrendWindowMs;
    if (req.has_param("from") && !(readInt64(req.get_param_value("from"), v) && (q.from = v, true)))
      return sendError(res, CodeSource::Web, kBadParameter, "from: milliseconds since 1970");
    if (q.from > q.to)
      return sendError(res, CodeSource::Web, kBadParameter, "from is after to");
    if (req.has_param("points")) {
      if (!readInt64(req.get_param_value("points"), v) || v < 2 || v > static_cast<int64_t>(kMaxTrendPoints))
        return sendError(res, CodeSource::Web, kBadParameter, "points: 2 to 5000");
      q.points = static_cast<size_t>(v);
    }
    if (req.has_param("device")) {
      auto n = deviceNumber(req.get_param_value("device"));
      if (!n)
        return sendError(res, CodeSource::Web, kBadParameter, "device: a device number");
      q.device = *n;
    }
    std::vector<TrendSeries> series;
    std::string error;
    if (!readTrends(settings_.database, q, series, error))
      return sendError(res, CodeSource::Web, kNoDatabase, error);
    json list = json::array();
    for (auto &t : series) {
      json points = json::array();
      for (auto &[time, value] : t.points)
        points.push_back({time, value});
      list.push_back({{"device", t.device}, {"channel", t.channel ? json(*t.channel) : json(nullptr)},
                      {"number", t.number}, {"name", t.name}, {"unit", t.unit}, {"points", points}});
    }
    sendJson(res, 200, {{"from", q.from}, {"to", q.to}, {"series", list}});
  });

  s.Get("/events", [this](const httplib::Request &req, httplib::Response &res) {
    auto n = deviceNumber(req.get_param_value("device"));
    if (!n)
      return sendError(res, CodeSource::Web, kBadParameter, "device: a device number");
    Poller *p = poller(*n);
    if (!p)
      return sendError(res, CodeSource::Web, kNoSuchDevice);
    std::vector<std::string> channels;
    if (req.has_param("channels") && !req.get_param_value("channels").empty()) {
      auto list = parseChannelList(req.get_param_value("channels"), kMaxChannelsAsked);
      if (!list)
        return sendError(res, CodeSource::Web, kBadParameter, "channels: up to 64 channel names or numbers, by commas");
      channels = *list;
    }
    bool alarms = req.get_param_value("alarms") != "0";
    auto sub = hub_->subscribe(*n, std::set<std::string>(channels.begin(), channels.end()));
    if (!sub)
      return sendError(res, CodeSource::Web, kTooManyStreams);
    if (!p->watch(channels, alarms)) {
      hub_->unsubscribe(sub);
      return sendError(res, CodeSource::Web, kBadParameter, "the device watches as many channels as it may");
    }
    // What is known already goes first, so a page shows values before the next change.
    std::string first = "retry: 2000\n\n";
    std::set<std::string> wanted(channels.begin(), channels.end());
    for (auto &sample : p->samples())
      if (sample.taken && wanted.count(sample.channel))
        first += sseFrame("value", dumpJson(sampleJson(sample)));
    if (AlarmList a = p->currentAlarms(); alarms && a.taken)
      first += sseFrame("alarms", dumpJson(alarmsJson(p->device(), a)));
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto hub = hub_.get();
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, first](size_t offset, httplib::DataSink &sink) {
          if (offset == 0 && !sink.write(first.data(), first.size()))
            return false;
          std::vector<Event> events;
          if (!sub->take(events, kKeepAliveMs))
            return false;
          std::string out;
          for (auto &e : events)
            out += sseFrame(e.kind, e.json);
          if (out.empty())
            out = ": keep-alive\n\n";
          return sink.write(out.data(), out.size());
        },
        [sub, hub, p, channels, alarms](bool) {
          sub->close();
          hub->unsubscribe(sub);
          p->unwatch(channels, alarms);
        });
  });

  s.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
    std::vector<Gauge> gauges;
    std::vector<Poller *> pollers;
    {
      std::lock_guard lock(mutex_);
      for (auto &[d, p] : pollers_)
        pollers.push_back(p.get());
    }
    for (Poller *p : pollers) {
      auto samples = p->samples();
      // Labels come from the channel list; it is asked once when none is held.
      auto list = catalog_->cached(p->device());
      if (!list && !samples.empty())
        list = catalog_->channels(*p, false);
      for (auto &sample : samples) {
        if (!sample.value || !sample.value->number)
          continue;
        Gauge g{p->device(), sample.channel, "", "", *sample.value->number, "live"};
        if (const ChannelInfo *c = lookup(list.get(), sample.channel)) {
          g.channel = c->number;
          g.name = attribute(*c, 'N');
          g.unit = attribute(*c, 'U');
        }
        gauges.push_back(g);
      }
    }
    std::vector<TrendSeries> latest;
    std::string error;
    bool recorded = readLatest(settings_.database, latest, error);
    for (auto &t : latest)
      gauges.push_back(Gauge{static_cast<int16_t>(t.device), t.number, t.name, t.unit, t.points[0].second, "recorded"});
    res.set_content(exposition(gauges, *counters_, hub_->streams(), recorded), "text/plain; version=0.0.4");
  });

  // Known paths with another method: 405, not 404.
  auto wrongMethod = [](const httplib::Request &, httplib::Response &res) {
    sendError(res, CodeSource::Web, kBadMethod);
  };
  for (const char *path : {R"(/api/devices/(\d+)/(write|command))"})
    s.Get(path, wrongMethod);
  for (const char *path : {"/api/devices", R"(/api/devices/(\d+)/(channels|read|alarms))", "/api/trends", "/events",
                           "/metrics"})
    s.Post(path, wrongMethod);

  s.set_mount_point("/", settings_.pageDir);

  // Errors the library answers itself (no route, body too large) get the same JSON.
  s.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    if (!res.body.empty())
      return;
    int code = res.status == 413   ? kTooLarge
               : res.status == 405 ? kBadMethod
               : res.status == 404 ? kNotFound
                                   : kBadRequest;
    int status = res.status;
    sendError(res, CodeSource::Web, code);
    res.status = status;
  });
}

} // namespace qvl::web
