#include "device/host/host.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "device/channels/channel_device.h"
#include "device/host/background.h"
#include "device/interp/messages.h"
#include "device/interp/outcome.h"
#include "platform/event_loop.h"
#include "platform/ini.h"
#include "platform/log.h"
#include "qvl/qvlroute.h"

namespace qvl::dev {

namespace {
constexpr int kTimerMs = 10;
constexpr int kPolledWaitMs = 50;
constexpr uint16_t kCommandBuffer = 200;
} // namespace

Host::Host(Device &device, const StartRequest &request)
    : device_(device), trace_(request.trace), title_(windowTitle(request.device, request.trace)) {
  device_.number = request.device;
}

void readModuleList(Device &device, const std::string &iniPath) {
  IniFile ini = IniFile::load(iniPath);
  std::string section = "Device" + std::to_string(device.number);
  for (int slot = 0; slot < kModuleSlots; ++slot)
    device.core().moduleList[static_cast<size_t>(slot)] =
        ini.getString(section, "Module" + std::to_string(slot), "", 12);
}

bool Host::initialise(const std::string &iniPath) {
  startChannels(device_.core());
  if (device_.number >= 0 && device_.number < 100)
    device_.core().prefix = std::to_string(device_.number);
  readModuleList(device_, iniPath);
  int16_t rc = startModules(device_, iniPath, title_);
  if (rc < 0) {
    showMessage(title_, kMsgHandlerFailed);
    return false;
  }
  if (rc != 0)
    showMessage(title_, kMsgChannelsFailed);
  recordOutcome(device_.core(), rc);
  return true;
}

void Host::commandCycle(uint16_t flags, uint32_t token) {
  char buffer[kCommandBuffer];
  if (GetQVLCommandToExecute(token, buffer, sizeof buffer) != 0) {
    showMessage(title_, kMsgCommandLost);
    AckQVLCommand(token, 0);
    return;
  }
  if (trace_) {
    log::trace("QVL Dev " + std::to_string(device_.number) + " Cmnd");
    log::trace(buffer);
    log::trace("\n");
  }
  executeLine(device_.core(), buffer);
  if (flags & QVL_FLAG_REPLY_WANTED) {
    std::string reply = routerReply(device_.core());
    if (trace_) {
      log::trace("QVL Dev " + std::to_string(device_.number) + " Rply");
      log::trace(reply);
      log::trace("\n");
    }
    // The outcome travels with the reply: what REPORT would answer now.
    if (ReplyToQVLCommandOutcome(token, reply.c_str(), device_.core().outcomes.last) != 0)
      showMessage(title_, kMsgReplyLost);
  }
  if (flags & QVL_FLAG_POLLED_WAITING)
    polledWaiting_ = true;
  AckQVLCommand(token, 0);
}

void Host::background() {
  if (!running_ || backgroundBusy_)
    return;
  backgroundBusy_ = true;
  backgroundPass(device_);
  backgroundBusy_ = false;
}

void Host::close() {
  shutdownChannels(device_);
  if (UnRegisterQVLInterpreter(device_.number) != 0)
    showMessage(title_, kMsgUnregisterFailed);
  running_ = false;
}

int Host::run() {
  std::signal(SIGPIPE, SIG_IGN);
  SignalDescriptor signals{SIGTERM, SIGINT, SIGHUP};
  if (RegisterQVLInterpreter(0, device_.number) != 0) {
    // Without a registration no command can ever reach this process: it ends rather
    // than linger unreachable.
    showMessage(title_, kMsgRegisterFailed);
    shutdownChannels(device_);
    return 0;
  }
  // The timer runs only while the background pass has work (below).
  PeriodicTimer timer(kTimerMs, false);
  EventLoop loop;
  int routerFd = QVLInterpreterDescriptor(device_.number);
  loop.watch(timer.fd(), POLLIN, [&](short) { timer.drain(); });
  loop.watch(signals.fd(), POLLIN, [&](short) {
    if (signals.next() != 0 && running_)
      close(); // the close question is answered OK
  });
  // Every command that has arrived runs now, one at a time in order. The background
  // pass runs between them as it runs after each wake-up, so that a batch handed over at
  // once gives background work the same turns as commands that came one by one.
  auto serveRouter = [&] {
    bool first = true;
    for (;;) {
      uint16_t flags = 0;
      uint32_t token = 0;
      int16_t rc = QVLNextMessage(device_.number, &flags, &token);
      if (rc == 0) {
        if (!first)
          background();
        first = false;
        commandCycle(flags, token);
        continue;
      }
      if (rc != QVL_ROUTE_NOT_READY && running_) {
        loop.unwatch(routerFd);
        close(); // the router asked us to close, or went away
      }
      return;
    }
  };
  loop.watch(routerFd, POLLIN, [&](short) { serveRouter(); });
  // Commands may have come in with the registration's answer, before any wake-up.
  serveRouter();
  // One iteration: wait (without end, or 50 ms once polled waiting is on; the 10 ms
  // timer wakes the wait whenever it runs), run every command that has arrived, then one
  // background pass. The timer runs while the background pass has work, so an idle
  // device sleeps until a command comes; a command that gives it work (a background
  // module's channel, a monitor channel) starts the timer before the loop waits again.
  while (running_) {
    if (backgroundWork(device_))
      timer.start();
    else
      timer.stop();
    loop.runOnce(polledWaiting_ ? kPolledWaitMs : -1);
    background();
  }
  return 0;
}

} // namespace qvl::dev
