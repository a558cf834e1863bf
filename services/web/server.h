// The HTTP side of qvlweb: the page's files, the JSON API, the event streams and the
// metrics, over the pollers (one per device in QVL.INI).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/status.h"
#include "services/web/settings.h"

namespace qvl::alarms {
class AlarmBook;
class AuditLog;
} // namespace qvl::alarms

namespace qvl::web {

class HttpServer;
class Poller;
class EventHub;
class Counters;
class Catalog;
class Access;
class AlarmWatch;
struct Caller;

class WebServer {
public:
  // access: the token file, loaded (access.h); iniPath: QVL.INI, read again whenever
  // the device list is asked for.
  WebServer(Settings settings, std::shared_ptr<Access> access, std::string iniPath);
  ~WebServer();
  WebServer(const WebServer &) = delete;
  WebServer &operator=(const WebServer &) = delete;

  // TLS with the settings' certificate and key, when they name them (HttpServer::useTls);
  // false with the reason in error. Before bind().
  bool useTls(std::string &error);
  // Binds the listening address; the port (the one chosen when the settings ask for
  // 0), or -1 when it cannot bind.
  int bind();
  // Serves until stop(); false when it could not.
  bool serve();
  // Ends every stream and the server; callable from another thread.
  void stop();

private:
  void routes();
  // The alarm book and the audit trail on the recorder's database; without them (the
  // database cannot be opened) alarms are not handled, which the alarm calls say.
  void openAlarms();
  // Writes a write's or a command's request and outcome to the audit trail.
  void record(const Caller &caller, int16_t device, const char *action, const std::string &line,
              const client::Status &status);
  std::vector<int16_t> devices();
  // The device's poller, or nullptr when the device is not in QVL.INI.
  Poller *poller(int16_t device);

  Settings settings_;
  std::shared_ptr<Access> access_;
  std::string iniPath_;
  std::unique_ptr<EventHub> hub_;
  std::unique_ptr<Counters> counters_;
  std::unique_ptr<Catalog> catalog_;
  std::unique_ptr<alarms::AlarmBook> book_;
  std::unique_ptr<alarms::AuditLog> audit_;
  std::unique_ptr<AlarmWatch> alarmWatch_; // after the book and the hub it uses
  std::unique_ptr<HttpServer> http_; // after what its handlers use, so it ends first
  std::mutex mutex_;
  std::map<int16_t, std::unique_ptr<Poller>> pollers_;
  std::atomic<bool> stopping_{false};
  std::thread warm_; // asks each device's channel list once at start
};

} // namespace qvl::web
