// The exported router interface: checks arguments, keeps the process's links, and maps
// results to the documented codes.
#include <cstring>
#include <map>
#include <memory>

#include "platform/clock.h"
#include "platform/codes.h"
#include "qvl/qvlroute.h"
#include "router/client_link.h"
#include "router/device_link.h"
#include "router/handshake.h"

// Exported functions get C linkage and default visibility, so callers can find them by their plain
// names even when other symbols are hidden.
#define QVL_EXPORT extern "C" __attribute__((visibility("default")))

using namespace qvl::route;

namespace {

// The links a process holds; the exported interface promises them process-wide.
struct Links {
  // Device links keyed by device number, with at most one link per number; RegisterQVLInterpreter
  // answers QVL_ROUTE_ALREADY rather than replace one.
  std::map<int16_t, std::unique_ptr<DeviceLink>> devices;
  // Client links keyed by the handle that OpenQVLInterface hands out; handle 0 is never issued.
  std::map<uint16_t, std::unique_ptr<ClientLink>> clients;
  uint16_t nextHandle = 1;

  // Asks each device link in turn whether it holds the token. A token held by none gives nullptr,
  // which the exported calls turn into QVL_ROUTE_UNKNOWN_TOKEN.
  DeviceLink *holding(uint32_t token) {
    for (auto &[n, link] : devices)
      if (link->holds(token))
        return link.get();
    return nullptr;
  }
  ClientLink *client(uint16_t handle) {
    auto it = clients.find(handle);
    return it == clients.end() ? nullptr : it->second.get();
  }
};

// Built on first use and destroyed at process exit, so every call in the process sees the same
// links.
Links &links() {
  static Links l;
  return l;
}

} // namespace

// The window argument is ignored. The link is stored only when open returns 0, so a failed open
// leaves the number free for another attempt.
QVL_EXPORT int16_t RegisterQVLInterpreter(uint32_t /*window*/, int16_t device) {
  if (device < 0)
    return QVL_ROUTE_BAD_ARGUMENT;
  if (links().devices.count(device))
    return QVL_ROUTE_ALREADY;
  auto link = std::make_unique<DeviceLink>();
  int16_t rc = link->open(defaultSocketPath(), device);
  if (rc == 0)
    links().devices[device] = std::move(link);
  return rc;
}

QVL_EXPORT int16_t UnRegisterQVLInterpreter(int16_t device) {
  auto it = links().devices.find(device);
  if (it == links().devices.end())
    return QVL_ROUTE_BAD_HANDLE;
  // The link is erased even when close fails, and close's code is still returned, so the number
  // can be registered again either way.
  int16_t rc = it->second->close();
  links().devices.erase(it);
  return rc;
}

QVL_EXPORT int16_t GetQVLCommandToExecute(uint32_t token, char *buffer, uint16_t size) {
  if (buffer == nullptr || size == 0)
    return QVL_ROUTE_BAD_ARGUMENT;
  DeviceLink *link = links().holding(token);
  return link ? link->command(token, buffer, size) : QVL_ROUTE_UNKNOWN_TOKEN;
}

QVL_EXPORT int16_t ReplyToQVLCommandOutcome(uint32_t token, const char *reply, int16_t outcome) {
  if (reply == nullptr)
    return QVL_ROUTE_BAD_ARGUMENT;
  DeviceLink *link = links().holding(token);
  return link ? link->reply(token, reply, outcome) : QVL_ROUTE_UNKNOWN_TOKEN;
}

QVL_EXPORT int16_t ReplyToQVLCommand(uint32_t token, const char *reply) {
  // Sends -1 as the outcome, the same value that takeReply reports when no outcome comes with a
  // reply.
  return ReplyToQVLCommandOutcome(token, reply, -1);
}

QVL_EXPORT int16_t AckQVLCommand(uint32_t token, int32_t /*reserved*/) {
  DeviceLink *link = links().holding(token);
  return link ? link->ack(token) : QVL_ROUTE_UNKNOWN_TOKEN;
}

// Returns -1 for a number with no registered link; otherwise returns the descriptor that the
// link's fd() reports.
QVL_EXPORT int QVLInterpreterDescriptor(int16_t device) {
  auto it = links().devices.find(device);
  return it == links().devices.end() ? -1 : it->second->fd();
}

QVL_EXPORT int16_t QVLNextMessage(int16_t device, uint16_t *flags, uint32_t *token) {
  if (flags == nullptr || token == nullptr)
    return QVL_ROUTE_BAD_ARGUMENT;
  auto it = links().devices.find(device);
  // The flags and token are written by next only when a link exists; bad arguments and unknown
  // numbers leave them untouched.
  return it == links().devices.end() ? QVL_ROUTE_BAD_HANDLE : it->second->next(*flags, *token);
}

// The count is 32-bit, so it wraps after about 49.7 days (2^32 ms).
QVL_EXPORT uint32_t GetQVLMillisecondCount(void) { return qvl::monotonicMs(); }

QVL_EXPORT int16_t OpenQVLInterface(uint16_t *handle) {
  if (handle == nullptr)
    return QVL_ROUTE_BAD_ARGUMENT;
  auto link = std::make_unique<ClientLink>();
  int16_t rc = link->open(defaultSocketPath());
  // If open fails, nothing is stored and *handle is left as the caller passed it.
  if (rc != 0)
    return rc;
  Links &l = links();
  // Skips 0 and any handle still in use, and nextHandle wraps from 65535 to 0. For example, with 1
  // and 2 open and nextHandle 1, the loop stops at 3, the caller gets 3, and nextHandle becomes 4.
  while (l.nextHandle == 0 || l.clients.count(l.nextHandle))
    ++l.nextHandle;
  *handle = l.nextHandle++;
  l.clients[*handle] = std::move(link);
  return 0;
}

QVL_EXPORT int16_t SendQVLCommand(uint16_t handle, int16_t device, const char *command, int16_t reply_wanted) {
  if (command == nullptr || device < 0)
    return QVL_ROUTE_BAD_ARGUMENT;
  ClientLink *link = links().client(handle);
  // Any nonzero reply_wanted counts as wanting a reply.
  return link ? link->send(device, command, reply_wanted != 0) : QVL_ROUTE_BAD_HANDLE;
}

namespace {

// Shared by both reply getters. If take reports QVL_ROUTE_NOT_READY or QVL_ROUTE_CONNECTION_LOST,
// no output is written; any other code still fills device, outcome and buffer. When take sets
// nothing, the defaults 0 and -1 are what gets written.
int16_t takeReply(uint16_t handle, int16_t *device, char *buffer, uint16_t size, int16_t *outcome) {
  if (device == nullptr || buffer == nullptr || size == 0)
    return QVL_ROUTE_BAD_ARGUMENT;
  ClientLink *link = links().client(handle);
  if (link == nullptr)
    return QVL_ROUTE_BAD_HANDLE;
  int16_t from = 0;
  int16_t carried = -1;
  std::string text;
  int16_t rc = link->take(from, text, carried);
  if (rc == QVL_ROUTE_NOT_READY || rc == QVL_ROUTE_CONNECTION_LOST)
    return rc;
  *device = from;
  if (outcome != nullptr)
    *outcome = carried;
  copyOut(text, buffer, size);
  return rc;
}

} // namespace

QVL_EXPORT int16_t GetQVLReply(uint16_t handle, int16_t *device, char *buffer, uint16_t size, int32_t /*reserved*/) {
  return takeReply(handle, device, buffer, size, nullptr);
}

QVL_EXPORT int16_t GetQVLReplyOutcome(uint16_t handle, int16_t *device, char *buffer, uint16_t size,
                                      int16_t *outcome) {
  // Here outcome is required, and it is set to -1 before takeReply runs, so early returns leave it
  // at -1.
  if (outcome == nullptr)
    return QVL_ROUTE_BAD_ARGUMENT;
  *outcome = -1;
  return takeReply(handle, device, buffer, size, outcome);
}

QVL_EXPORT int16_t AbortQVLReply(uint16_t handle, int16_t device) {
  ClientLink *link = links().client(handle);
  return link ? link->abort(device) : QVL_ROUTE_BAD_HANDLE;
}

QVL_EXPORT int16_t CloseQVLInterface(uint16_t handle) {
  // Erasing destroys the ClientLink; an unknown handle erases nothing and gives
  // QVL_ROUTE_BAD_HANDLE.
  return links().clients.erase(handle) == 1 ? 0 : QVL_ROUTE_BAD_HANDLE;
}

QVL_EXPORT int16_t WaitQVLReply(uint16_t handle, int32_t timeout_ms) {
  ClientLink *link = links().client(handle);
  return link ? link->wait(timeout_ms) : QVL_ROUTE_BAD_HANDLE;
}

QVL_EXPORT int16_t GetQVLINIPath(char *buffer, uint16_t size) {
  if (buffer == nullptr || size == 0)
    return QVL_ROUTE_BAD_ARGUMENT;
  std::string path;
  // The path comes from the first source that gives a non-empty value: a non-empty QVL_INI, then
  // the router's answer on its socket, then the built-in default. The function returns 0 in every
  // case once the buffer is valid.
  if (const char *env = std::getenv("QVL_INI"); env && *env)
    path = env;
  if (path.empty())
    path = askIniPath(defaultSocketPath());
  if (path.empty())
    path = defaultIniPath();
  copyOut(path, buffer, size);
  return 0;
}

// The public codes of the header are the registry's.
static_assert(QVL_ROUTE_UNREACHABLE == qvl::codes::route::kUnreachable && QVL_ROUTE_BAD_HANDLE == qvl::codes::route::kBadHandle &&
              QVL_ROUTE_BAD_ARGUMENT == qvl::codes::route::kBadArgument && QVL_ROUTE_DEVICE_START == qvl::codes::route::kDeviceStart &&
              QVL_ROUTE_DEVICE_LOST == qvl::codes::route::kDeviceLost && QVL_ROUTE_CONNECTION_LOST == qvl::codes::route::kConnectionLost &&
              QVL_ROUTE_ALREADY == qvl::codes::route::kAlready && QVL_ROUTE_UNKNOWN_TOKEN == qvl::codes::route::kUnknownToken &&
              QVL_ROUTE_TOO_LONG == qvl::codes::route::kTooLong && QVL_ROUTE_CLOSE_REQUESTED == qvl::codes::route::kCloseRequested &&
              QVL_ROUTE_NO_REPLY == qvl::codes::route::kNoReply && QVL_ROUTE_UNTRUSTED == qvl::codes::route::kUntrusted &&
              QVL_ROUTE_QUEUE_FULL == qvl::codes::route::kQueueFull && QVL_ROUTE_NO_LINK == qvl::codes::route::kNoLink && QVL_ROUTE_NOT_READY == qvl::codes::route::kNotReady);

// The same number can give different text in the Route and Outcome families, so each kind of code
// has its own call.
QVL_EXPORT const char *QVLRouteText(int16_t code) { return qvl::codes::textOrUnknown(qvl::codes::Family::Route, code); }

QVL_EXPORT const char *QVLOutcomeText(int16_t code) { return qvl::codes::textOrUnknown(qvl::codes::Family::Outcome, code); }
