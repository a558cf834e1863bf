// Starting a module: its port opened (the first module on a port opens it, with its
// settings) and its message 0 run. A start that leaves the port closed (the port would
// not open: a gateway that is down, an adapter not plugged in yet; or message 0 failed
// on the port the module had just opened) is tried again by the module's next exchange
// once a pause has passed, as a port that went away later is opened again by the next
// exchange. The pause doubles from 1 s to 30 s while the start keeps failing, so that a
// gateway host that does not answer (a connect waits 2 s) does not hold every exchange.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "comm/line_settings.h"
#include "device/serial/engine.h"
#include "device/serial/qvd_loader.h"

namespace qvl::dev::serial {

namespace {

constexpr uint32_t kFirstPauseMs = 1000, kLongestPauseMs = 30000;

// Why the port of a module could not be opened, with the key and value of its file
// that stand behind it where one does.
std::string openFailure(const InstrumentModule &mod, int error) {
  const CommSettings &s = mod.settings;
  std::string com = "COM" + std::to_string(s.port);
  if (s.port < 0 || s.port >= kPortEntries)
    return "PORT=" + std::to_string(s.port) + " names no port the device has (COM1 to COM23)";
  if (error == EINVAL) {
    switch (comm::refusedSetting(s)) {
    case comm::RefusedSetting::kBaud:
      return "BAUD=" + std::to_string(s.baud) + " is not a rate " + com + " can take" +
             (s.baud == 0 ? " (a file without BAUD reads 0)" : "");
    case comm::RefusedSetting::kBits:
      return "BITS=" + std::to_string(s.bits) + " is not 5 to 8 data bits";
    case comm::RefusedSetting::kParity:
      return "PARITY=" + std::to_string(s.parity) + " is not a parity (0 to 4)";
    case comm::RefusedSetting::kNone:
      break;
    }
  }
  return com + ": " + std::strerror(error);
}

} // namespace

int16_t Engine::startModule(int m, int &openError) {
  InstrumentModule &mod = module(m);
  PortEntry &port = portOf(m);
  openError = 0;
  bool openedHere = false;
  if (port.handle == 0) {
    int32_t handle = CommOpen(&mod.settings);
    if (handle == COMM_NO_PORT) {
      openError = CommLastError();
      return result::kCannotOpen;
    }
    port.handle = handle;
    port.buffer.assign(kReceiveBuffer, 0);
    port.count = 0;
    openedHere = true;
  }
  if (exchange(m, 0, false) == result::kDone)
    return result::kDone;
  // Only the module that opened the port closes it again: the port may already serve
  // other modules whose instruments answer.
  if (openedHere) {
    CommClose(port.handle);
    port.handle = 0;
    port.flags = 0;
  }
  return result::kCannotOpen;
}

int16_t Engine::openModule(int m) {
  InstrumentModule &mod = module(m);
  mod.restart = {};
  auto fail = [&](const std::string &why) {
    if (show_)
      show_(kLoadErrorTitle, "Cannot start " + mod.name + " of " + mod.path + ": " + why);
    return result::kCannotOpen;
  };
  if (mod.settings.port == 0)
    return result::kDone;
  if (mod.settings.port < 0 || mod.settings.port >= kPortEntries)
    return fail(openFailure(mod, 0));
  int openError = 0;
  if (startModule(m, openError) == result::kDone)
    return result::kDone;
  // Settings the file got wrong stay wrong: only a port that may yet come is tried again.
  if (portOf(m).handle == 0 && comm::refusedSetting(mod.settings) == comm::RefusedSetting::kNone)
    mod.restart = {true, clock_.nowMs(), kFirstPauseMs};
  if (openError != 0)
    return fail(openFailure(mod, openError));
  return fail("its start-up message (Message0) failed on COM" + std::to_string(mod.settings.port));
}

bool Engine::started(int m) {
  InstrumentModule &mod = module(m);
  if (!mod.restart.pending)
    return true;
  // Another module may have opened the port meanwhile: then only message 0 is left,
  // and that needs no pause.
  if (portOf(m).handle == 0 && clock_.since(mod.restart.lastTry) < mod.restart.pause)
    return false;
  int openError = 0;
  // A module whose message 0 fails on a port that others keep open goes on without it,
  // as it does when that happens at its first start.
  if (startModule(m, openError) == result::kDone || portOf(m).handle != 0) {
    mod.restart = {};
    return true;
  }
  mod.restart.lastTry = clock_.nowMs();
  mod.restart.pause = std::min(mod.restart.pause * 2, kLongestPauseMs);
  return false;
}

} // namespace qvl::dev::serial
