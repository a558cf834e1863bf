/*
 * Serves the HTTP API and the page for the devices listed in the ini file. WebServer owns the HTTP
 * server, an event hub, counters, a channel catalog and one lazily made Poller per device. When
 * the database opens, it also owns the alarm book, audit log and alarm watch. The device list is
 * reread on each call, so a device counts only while its section exists. Construction opens the
 * alarm store before adding routes and making pollers, since both take its pointers.
 */
#include "services/web/server.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/ini.h"
#include "services/alarms/alarm_book.h"
#include "services/alarms/alarm_settings.h"
#include "services/alarms/audit_log.h"
#include "services/web/access.h"
#include "services/web/alarm_api.h"
#include "services/web/alarm_watch.h"
#include "services/web/answers.h"
#include "services/web/catalog.h"
#include "services/web/codes.h"
#include "services/web/events.h"
#include "services/web/fleet_api.h"
#include "services/web/http_server.h"
#include "services/web/json.h"
#include "services/web/metrics.h"
#include "services/web/overview.h"
#include "services/web/poller.h"
#include "services/web/staleness_config.h"
#include "services/web/words.h"
#include "services/web/requests.h"
#include "services/web/static_files.h"
#include "services/web/trends.h"

namespace qvl::web {
namespace {

using nlohmann::json;

// HttpServer refuses bodies above this size. The readers stop at kMaxBody (4096), so bodies
// between the two sizes reach them and get 413 from refuseBody.
constexpr size_t kMaxPayload = 16 * 1024;  // a larger body is refused from its Content-Length
constexpr size_t kMaxChannelsAsked = 64;   // channels in one read or stream
constexpr size_t kMaxTrendPoints = 5000;
constexpr int kReadWaitMs = 15000;         // a read waits this long at most for the poller
constexpr int64_t kDefaultTrendWindowMs = 3600 * 1000;

// A failed exchange with the router (or no reply in time).
void sendExchangeError(HttpResponse &res, int routerCode) {
  sendError(res, exchangeErrorSource(routerCode), routerCode);
}

// The whole text must be an integer: "12x", "" and "+5" are refused, since from_chars takes no
// plus sign.
bool readInt64(const std::string &text, int64_t &out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

// The length check bounds the parse. "007" still reads as 7, and the range 0 to 32767 fits
// int16_t.
std::optional<int16_t> deviceNumber(const std::string &text) {
  int64_t v = 0;
  if (text.size() > 5 || !readInt64(text, v) || v < 0 || v > 32767)
    return std::nullopt;
  return static_cast<int16_t>(v);
}

// The catalog's entry for a channel word (full number or name), if it is known.
const ChannelInfo *lookup(const DeviceChannels *list, const std::string &word) {
  // A null list finds nothing. A word matches a channel's full number exactly, or its N attribute
  // without regard to case. Nameless channels match only by number, and the first match in list
  // order wins.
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
  // enabled is true unless the E attribute is exactly "0", so a channel without E counts as
  // enabled.
  json j = {{"number", c.number},       {"channel", c.channel},
            {"slot", c.slot},           {"type", c.type},
            {"name", attribute(c, 'N')}, {"unit", attribute(c, 'U')},
            {"mode", attribute(c, 'M')}, {"enabled", attribute(c, 'E') != "0"},
            {"readable", c.access.readable}, {"writable", c.access.writable},
            {"attributes", attrs},      {"outcome", c.outcome}};
  // Only a positive outcome gets explanatory text.
  if (c.outcome > 0)
    j["text"] = codeText(CodeSource::Device, c.outcome);
  return j;
}

// The bounds of the HTTP server from the settings.
HttpLimits limitsOf(const Settings &s) {
  HttpLimits l;
  l.headerTimeout = std::chrono::seconds(s.headerTimeoutS);
  l.idleTimeout = std::chrono::seconds(s.idleTimeoutS);
  l.maxClientConnections = s.maxClientConnections;
  l.maxConnections = s.maxConnections;
  l.workers = s.workers;
  l.maxBody = kMaxPayload;
  return l;
}

} // namespace

WebServer::WebServer(Settings settings, std::shared_ptr<Access> access, std::string iniPath)
    : settings_(std::move(settings)), access_(std::move(access)), iniPath_(std::move(iniPath)),
      hub_(std::make_unique<EventHub>(settings_.maxStreams)), counters_(std::make_unique<Counters>()),
      catalog_(std::make_unique<Catalog>(std::chrono::seconds(10))) {
  HeaderList headers{
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                                  "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'"},
  };
  if (!settings_.tlsCert.empty()) // a browser that saw it once never goes back to plain HTTP here
    headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
  http_ = std::make_unique<HttpServer>(limitsOf(settings_), settings_.hosts, std::move(headers));
  openAlarms();
  routes();
  // Channels listed per device in the settings are watched from the start, without alarms. A
  // device missing from the ini gets no poller and is skipped.
  for (auto &[device, channels] : settings_.watch)
    if (Poller *p = poller(device))
      p->watch(channels, false);
  // Alarms are handled whoever looks: every device's tripped monitors are read from the
  // start. Each device's channel list is asked at once too, so that the first page to
  // open finds it made.
  if (book_)
    for (int16_t device : devices())
      poller(device);
  // The warm-up runs apart from serving. It checks stopping_ before each device, so the destructor
  // need not wait for the whole list.
  warm_ = std::thread([this] {
    for (int16_t device : devices())
      if (Poller *p = poller(device); p && !stopping_)
        catalog_->channels(*p, false);
  });
}

void WebServer::openAlarms() {
  alarms::Options options;
  std::string error;
  // On a bad alarm setting, the message reports the shelving limit kept in options, and startup
  // goes on.
  if (auto ini = IniFile::tryLoad(iniPath_); ini && !alarms::readAlarmOptions(*ini, options, error))
    std::fprintf(stderr, "qvlweb: %s; %lld minutes kept\n", error.c_str(),
                 static_cast<long long>(options.maxShelveMs / 60000));
  std::error_code ec;
  auto dir = std::filesystem::path(settings_.database).parent_path();
  // The database directory is created only when absent, and then restricted to its owner. An
  // existing directory keeps its permissions.
  if (!dir.empty() && !std::filesystem::exists(dir, ec) && std::filesystem::create_directories(dir, ec))
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  book_ = alarms::AlarmBook::open(settings_.database, options, alarms::systemMs, error);
  if (book_)
    audit_ = alarms::AuditLog::open(settings_.database, alarms::systemMs, error);
  // The book and audit trail exist together or not at all: if either fails, both are dropped. The
  // alarm watch is made only when both opened.
  if (!book_ || !audit_) {
    std::fprintf(stderr, "qvlweb: alarms are not handled and no audit trail is kept: %s: %s\n",
                 settings_.database.c_str(), error.c_str());
    book_.reset();
    audit_.reset();
    return;
  }
  alarmWatch_ = std::make_unique<AlarmWatch>(*book_, *hub_, std::chrono::milliseconds(500));
}

void WebServer::record(const Caller &caller, int16_t device, const char *action, const std::string &line,
                       const client::Status &status) {
  if (!audit_)
    return;
  alarms::AuditEntry e;
  e.user = caller.name;
  e.role = roleName(caller.role);
  e.via = "web";
  e.device = device;
  e.action = action;
  e.line = line;
  Failure failure = failureOf(status);
  // An outcome is stored only for a device reply, meaning no router error and an outcome of 0 or
  // more.
  if (failure.routerCode == 0 && failure.outcome >= 0)
    e.outcome = failure.outcome;
  // The text prefers the router error, then the device outcome's text, then the status's own
  // description.
  e.text = failure.routerCode != 0 ? codeText(exchangeErrorSource(failure.routerCode), failure.routerCode)
           : failure.outcome >= 0  ? codeText(CodeSource::Device, failure.outcome)
                                   : status.describe();
  audit_->record(e);
}

WebServer::~WebServer() {
  // stopping_ is set first so the warm-up thread skips its remaining devices. stop then closes
  // streams and the HTTP server before the join.
  stopping_ = true;
  stop();
  warm_.join();
  http_.reset(); // its workers may still use the pollers
  std::lock_guard lock(mutex_);
  pollers_.clear();
}

// Without a certificate the server stays on plain HTTP, and this reports success.
bool WebServer::useTls(std::string &error) {
  return settings_.tlsCert.empty() || http_->useTls(settings_.tlsCert, settings_.tlsKey, error);
}

int WebServer::bind() { return http_->bind(settings_.host, settings_.port); }

bool WebServer::serve() { return http_->run(); }

void WebServer::stop() {
  hub_->closeAll();
  http_->stop();
}

std::vector<int16_t> WebServer::devices() {
  std::vector<int16_t> out;
  // The ini file is reread on every call. A section counts when it is Device plus a number, in any
  // case: "Device3" and "DEVICE0012" give 3 and 12, while "Device" and "DeviceX" are skipped.
  IniFile ini = IniFile::load(iniPath_);
  for (auto &section : ini.sections()) {
    if (section.size() <= 6 || !equalsNoCase(section.substr(0, 6), "Device"))
      continue;
    if (auto n = deviceNumber(section.substr(6)))
      out.push_back(*n);
  }
  // Sorting and then unique drops a device listed twice, as Device3 and Device03 both are.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Poller *WebServer::poller(int16_t device) {
  // A device must be in the current ini to get a poller. Pollers are made under mutex_, and the
  // returned pointer is used after the lock is released, while the unique_ptr in pollers_ owns it.
  auto known = devices();
  if (std::find(known.begin(), known.end(), device) == known.end())
    return nullptr;
  std::lock_guard lock(mutex_);
  auto &p = pollers_[device];
  if (!p) {
    PollerOptions options;
    options.intervalMs = settings_.intervalMs;
    options.stale = webStaleBounds();
    options.book = book_.get();
    // A configured staleMs replaces the default bound that webStaleBounds gives.
    if (settings_.staleMs)
      options.stale->setDefault(*settings_.staleMs);
    p = std::make_unique<Poller>(device, options, *hub_, *counters_);
  }
  return p.get();
}

void WebServer::routes() {
  auto &s = *http_;
  using Req = const HttpRequest &;
  using Res = HttpResponse &;

  // Finds the device of a /api/devices/N/... path, or answers 404.
  auto devicePoller = [this](Req req, Res res) -> Poller * {
    // matches[1] is the number captured by the route pattern. A number missing from the ini is
    // answered the same as a malformed one.
    auto n = deviceNumber(req.matches[1]);
    Poller *p = n ? poller(*n) : nullptr;
    if (!p)
      sendError(res, CodeSource::Web, kNoSuchDevice);
    return p;
  };
  // Whether the caller's role covers the call; else answered (401 or 403).
  auto authorised = [this](Req req, Res res, Role minimum) { return access_->require(req, res, minimum).has_value(); };

  // Reads need a token when the settings say so (Readers=token).
  auto viewer = [authorised](Handler h) {
    // Runs the handler only after require accepted a viewer. require answers any refusal itself,
    // so the handler is simply skipped.
    return [authorised, h = std::move(h)](Req req, Res res) {
      if (authorised(req, res, Role::kViewer))
        h(req, res);
    };
  };
  s.route("GET", "/api/whoami", RunsOn::Loop, [this](Req req, Res res) {
    if (auto caller = access_->require(req, res, Role::kViewer))
      sendJson(res, 200, {{"name", caller->name}, {"role", roleName(caller->role)}});
  });
  s.route("GET", "/api/devices", RunsOn::Worker, viewer([this](Req, Res res) {
    json list = json::array();
    for (int16_t device : devices()) {
      json d = {{"device", device}, {"slots", json::array()}};
      Poller *p = poller(device);
      if (!p)
        continue;
      DeviceSlots slots = catalog_->slots(*p);
      // A device whose slot query failed still appears, with its error in place of slots, so one
      // failing device does not fail the whole answer.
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
  }));

  s.route("GET", R"(/api/devices/(\d+)/channels)", RunsOn::Worker, viewer([this, devicePoller](Req req, Res res) {
    Poller *p = devicePoller(req, res);
    if (!p)
      return;
    // A refresh parameter with any value makes the catalog ask the device again.
    auto list = catalog_->channels(*p, req.hasParam("refresh"));
    if (list->routerCode != 0)
      return sendExchangeError(res, list->routerCode);
    if (list->outcome != 0)
      return sendError(res, CodeSource::Device, list->outcome);
    json channels = json::array();
    for (auto &c : list->channels)
      channels.push_back(channelJson(c));
    sendJson(res, 200, {{"device", p->device()}, {"prefix", list->prefix}, {"channels", channels}});
  }));

  s.route("GET", R"(/api/devices/(\d+)/read)", RunsOn::Worker, viewer([devicePoller](Req req, Res res) {
    Poller *p = devicePoller(req, res);
    if (!p)
      return;
    auto channels = parseChannelList(req.param("channels"), kMaxChannelsAsked);
    if (!channels)
      return sendError(res, CodeSource::Web, kBadParameter, "channels: up to 64 channel names or numbers, by commas");
    // Waits up to kReadWaitMs on the poller. nullopt means the device cannot watch any more
    // channels.
    auto samples = p->read(*channels, kReadWaitMs);
    if (!samples)
      return sendError(res, CodeSource::Web, kBadParameter, "the device watches as many channels as it may");
    json values = json::array();
    for (auto &sample : *samples)
      values.push_back(sampleJson(sample));
    sendJson(res, 200, {{"device", p->device()}, {"values", values}});
  }));

  s.route("GET", R"(/api/devices/(\d+)/alarms)", RunsOn::Worker, viewer([devicePoller](Req req, Res res) {
    Poller *p = devicePoller(req, res);
    if (!p)
      return;
    AlarmList a = p->alarms(kReadWaitMs);
    // taken false means no alarm list came within the wait.
    if (!a.taken)
      return sendError(res, CodeSource::Web, kNoReply);
    if (a.routerCode != 0)
      return sendExchangeError(res, a.routerCode);
    sendJson(res, 200, alarmsJson(p->device(), a));
  }));

  s.route("POST", R"(/api/devices/(\d+)/write)", RunsOn::Worker, [this, devicePoller](Req req, Res res) {
    auto caller = access_->require(req, res, Role::kOperator);
    // The device is looked up only once the caller is accepted, so a refused call gets a single
    // answer.
    Poller *p = caller ? devicePoller(req, res) : nullptr;
    if (!p)
      return;
    std::string why;
    auto w = readWriteBody(req.body, why);
    if (!w)
      return refuseBody(res, req, why);
    // The status stays kStopped, and is recorded that way, if withSession never runs the callback.
    client::Status written = client::Status::client(client::ClientCode::kStopped);
    p->withSession([&](client::Device &device) {
      written = device.write(w->channel, w->value);
      p->count(written);
    });
    // Every write is audited, whatever its result, before the answer goes out.
    record(*caller, p->device(), "write", "WRITE " + w->channel + " " + w->value, written);
    Failure failure = failureOf(written);
    if (failure.routerCode != 0)
      return sendExchangeError(res, failure.routerCode);
    // Once past the router, the channel is refreshed even when the device refused the value.
    p->refresh(w->channel);
    // A device refusal answers 422, carrying the description of the device's reply.
    if (failure.outcome != 0) {
      json e = errorJson(CodeSource::Device, failure.outcome);
      e["error"]["reply"] = written.describe();
      return sendJson(res, 422, e);
    }
    sendJson(res, 200, {{"device", p->device()}, {"channel", w->channel}, {"value", w->value}, {"outcome", 0},
                        {"reply", ""}});
  });

  s.route("POST", R"(/api/devices/(\d+)/command)", RunsOn::Worker, [this, devicePoller](Req req, Res res) {
    auto caller = access_->require(req, res, Role::kEngineer);
    Poller *p = caller ? devicePoller(req, res) : nullptr;
    if (!p)
      return;
    std::string why;
    auto line = readCommandBody(req.body, why);
    if (!line)
      return refuseBody(res, req, why);
    Exchange ex = p->command(*line);
    // The audit status follows the exchange: a router code if there is one, else the device
    // outcome, else kReplyShape when no outcome came with the reply.
    record(*caller, p->device(), "command", *line,
           ex.routerCode != 0 ? client::Status::router(ex.routerCode)
           : ex.outcome >= 0  ? client::Status::device(ex.outcome)
                              : client::Status::client(client::ClientCode::kReplyShape));
    if (ex.routerCode != 0)
      return sendExchangeError(res, ex.routerCode);
    json out = {{"device", p->device()}, {"line", *line}, {"reply", ex.reply}};
    // An unknown outcome (-1) goes out as null with empty text.
    out["outcome"] = ex.outcome >= 0 ? json(ex.outcome) : json(nullptr);
    out["text"] = ex.outcome >= 0 ? codeText(CodeSource::Device, ex.outcome) : "";
    sendJson(res, 200, out);
  });

  s.route("GET", "/api/trends", RunsOn::Worker, viewer([this](Req req, Res res) {
    TrendQuery q;
    auto channels = parseChannelList(req.param("channels"), kMaxChannelsAsked);
    if (!channels)
      return sendError(res, CodeSource::Web, kBadParameter, "channels: up to 64 channel names or numbers, by commas");
    q.channels = *channels;
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    int64_t v = 0;
    // to defaults to now, and from to one hour before to; with to=7200000 and no from, from is
    // 3600000. Each comma expression stores the number only after readInt64 succeeded.
    q.to = now;
    if (req.hasParam("to") && !(readInt64(req.param("to"), v) && (q.to = v, true)))
      return sendError(res, CodeSource::Web, kBadParameter, "to: milliseconds since 1970");
    q.from = q.to - kDefaultTrendWindowMs;
    if (req.hasParam("from") && !(readInt64(req.param("from"), v) && (q.from = v, true)))
      return sendError(res, CodeSource::Web, kBadParameter, "from: milliseconds since 1970");
    if (q.from > q.to)
      return sendError(res, CodeSource::Web, kBadParameter, "from is after to");
    if (req.hasParam("points")) {
      if (!readInt64(req.param("points"), v) || v < 2 || v > static_cast<int64_t>(kMaxTrendPoints))
        return sendError(res, CodeSource::Web, kBadParameter, "points: 2 to 5000");
      q.points = static_cast<size_t>(v);
    }
    if (req.hasParam("device")) {
      auto n = deviceNumber(req.param("device"));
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
  }));

  // A stream waits on nothing: it takes what the poller holds and subscribes; the loop
  // writes its events as they come.
  s.route("GET", "/events", RunsOn::Loop, viewer([this](Req req, Res res) {
    // Runs on the loop and waits on nothing. device must name a known device, while channels may
    // be empty or absent for an alarms-only stream.
    auto n = deviceNumber(req.param("device"));
    if (!n)
      return sendError(res, CodeSource::Web, kBadParameter, "device: a device number");
    Poller *p = poller(*n);
    if (!p)
      return sendError(res, CodeSource::Web, kNoSuchDevice);
    std::vector<std::string> channels;
    if (req.hasParam("channels") && !req.param("channels").empty()) {
      auto list = parseChannelList(req.param("channels"), kMaxChannelsAsked);
      if (!list)
        return sendError(res, CodeSource::Web, kBadParameter, "channels: up to 64 channel names or numbers, by commas");
      channels = *list;
    }
    // Any value other than "0" turns alarm events on.
    bool alarms = req.param("alarms") != "0";
    // Subscribes before watching. If the watch is refused, the subscription is undone, so nothing
    // is left held.
    auto sub = hub_->subscribe(*n, std::set<std::string>(channels.begin(), channels.end()));
    if (!sub)
      return sendError(res, CodeSource::Web, kTooManyStreams);
    if (!p->watch(channels, alarms)) {
      hub_->unsubscribe(sub);
      return sendError(res, CodeSource::Web, kBadParameter, "the device watches as many channels as it may");
    }
    // What is known already goes first, so a page shows values before the next change.
    auto stream = std::make_shared<EventStream>();
    // The retry line tells the browser's EventSource to reconnect after 2000 ms.
    stream->first = "retry: 2000\n\n";
    std::set<std::string> wanted(channels.begin(), channels.end());
    // Only samples already taken for the channels asked for are sent.
    for (auto &sample : p->samples())
      if (sample.taken && wanted.count(sample.channel))
        stream->first += sseFrame("value", dumpJson(sampleJson(sample)));
    if (AlarmList a = p->currentAlarms(); alarms && a.taken)
      stream->first += sseFrame("alarms", dumpJson(alarmsJson(p->device(), a)));
    if (alarms && alarmWatch_)
      for (auto &a : alarmWatch_->current(*n))
        stream->first += sseFrame("alarm", dumpJson(alarmJson(a)));
    stream->events = sub;
    auto hub = hub_.get();
    // Captures by value what is needed to undo the stream when it ends: close and unsubscribe it,
    // then unwatch the same channels and alarm flag given to watch.
    stream->ended = [sub, hub, p, channels, alarms] {
      sub->close();
      hub->unsubscribe(sub);
      p->unwatch(channels, alarms);
    };
    res.setHeader("Cache-Control", "no-store");
    // Asks a buffering proxy in front of the server to pass events through at once.
    res.setHeader("X-Accel-Buffering", "no");
    res.stream = stream;
  }));

  s.route("GET", "/metrics", RunsOn::Worker, viewer([this](Req, Res res) {
    std::vector<Gauge> gauges;
    std::vector<Poller *> pollers;
    {
      // Pointers are copied under mutex_ and used after it is released, so the slow channel-list
      // asks below do not hold the lock.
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
        // Only samples with a numeric value become gauges.
        if (!sample.value || !sample.value->number)
          continue;
        Gauge g{p->device(), sample.channel, "", "", *sample.value->number, "live", sample.stale};
        // A known channel replaces the sample's word with its full number and adds the name and
        // unit.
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
    // Recorded series add the first point of each series read from the database. recorded tells
    // the exposition whether that read worked.
    bool recorded = readLatest(settings_.database, latest, error);
    for (auto &t : latest)
      gauges.push_back(Gauge{static_cast<int16_t>(t.device), t.number, t.name, t.unit, t.points[0].second, "recorded"});
    res.setContent(exposition(gauges, *counters_, hub_->streams(), recorded), "text/plain; version=0.0.4");
  }));

  addAlarmRoutes({s, *access_, book_.get(), audit_.get(), alarmWatch_.get(), [this](int device) {
                    // Alarm routes check devices against the current ini, as poller does.
                    auto known = devices();
                    return std::find(known.begin(), known.end(), device) != known.end();
                  }});

  // A failed fleet setup only turns that view off; the server still starts.
  if (std::string why; !addFleetRoutes({s, *access_, audit_.get(), settings_.fleet}, why))
    std::fprintf(stderr, "qvlweb: the fleet view is off: %s\n", why.c_str());

  s.route("GET", "/api/overview", RunsOn::Worker, viewer([this](Req, Res res) {
    sendJson(res, 200, overviewJson(devices(), [this](int16_t d) { return poller(d); }, *catalog_, book_.get()));
  }));

  // The page's files, read on the loop (they are small and local).
  s.fallback([this](Req req, Res res) {
    // Maps the path to a file under pageDir. A path with no file, or a file that cannot be opened,
    // gets kNotFound.
    auto file = findStaticFile(settings_.pageDir, req.path);
    std::ifstream in;
    if (file)
      in.open(file->path, std::ios::binary);
    if (!file || !in)
      return sendError(res, CodeSource::Web, kNotFound);
    std::ostringstream text;
    text << in.rdbuf();
    res.setContent(text.str(), file->type);
  });
}

} // namespace qvl::web
