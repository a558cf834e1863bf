// The exported C interface: the one process-wide Ieeelink behind it, with the paths taken
// from the environment.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include "gpib/ieeelink.h"
#include "qvl/ieeelink.h"

#include "platform/codes.h"

#define QVL_EXPORT __attribute__((visibility("default")))

namespace {

using qvl::gpib::Ieeelink;

constexpr const char *kDefaultDriver = "/run/qvl/tkgpib.sock";
constexpr const char *kVersion = "5.01";
constexpr int16_t kMajorVersion = 5;

std::string environment(const char *name) {
  const char *v = ::secure_getenv(name);
  return v ? v : "";
}

// libgpib32sim.so in the directory this library was loaded from, as an absolute path.
// The loader keeps the name it was given, which may be relative to the working directory
// of that moment; so the path is made when the library is loaded, before anybody can
// change directory.
std::string besideThisLibrary() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void *>(&besideThisLibrary), &info) == 0 || !info.dli_fname)
    return "";
  std::string self = info.dli_fname;
  auto slash = self.rfind('/');
  if (slash == std::string::npos)
    return "";
  if (self[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
      return "";
    self = std::string(cwd) + "/" + self;
    slash = self.rfind('/');
  }
  return self.substr(0, slash + 1) + "libgpib32sim.so";
}

const std::string defaultVendorLibrary = besideThisLibrary();

Ieeelink &link() {
  static Ieeelink instance(qvl::gpib::IeeelinkPaths{
      [] {
        std::string p = environment("QVL_GPIB_DRIVER");
        return p.empty() ? std::string(kDefaultDriver) : p;
      },
      [] {
        std::string p = environment("QVL_GPIB32");
        return p.empty() ? defaultVendorLibrary : p;
      },
  });
  return instance;
}

} // namespace

extern "C" {

QVL_EXPORT int16_t GPIBOpen(void) { return link().open(); }
QVL_EXPORT int16_t GPIBClose(int16_t slot) { return link().close(slot); }
QVL_EXPORT int16_t GPIBRequest(int16_t slot) { return link().request(slot); }
QVL_EXPORT int16_t GPIBRelease(void) { return link().release(); }
QVL_EXPORT int16_t GPIBIsBusy(void) { return link().isBusy(); }
QVL_EXPORT int16_t GPIBIsWanted(void) { return link().isWanted(); }
QVL_EXPORT int16_t GPIBWriteCom(const uint8_t *bytes, int16_t count) { return link().writeCom(bytes, count); }
QVL_EXPORT int16_t GPIBSendCom(uint8_t byte) { return link().sendCom(byte); }
QVL_EXPORT int16_t GPIBReadCom(uint8_t *buffer, int16_t count) { return link().readCom(buffer, count); }
QVL_EXPORT int16_t GPIBWriteDat(const uint8_t *bytes, int16_t count) { return link().writeDat(bytes, count); }
QVL_EXPORT int16_t GPIBReadDat(uint8_t *buffer, int16_t count) { return link().readDat(buffer, count); }
QVL_EXPORT int16_t GPIBCompCode(void) { return link().compCode(); }

QVL_EXPORT int16_t IeeelinkVersion(char *buffer, int16_t size) {
  if (buffer && size > 0) {
    size_t n = std::min(std::strlen(kVersion), static_cast<size_t>(size - 1));
    std::memcpy(buffer, kVersion, n);
    buffer[n] = '\0';
  }
  return kMajorVersion;
}

QVL_EXPORT const char *GPIBStatusText(int16_t code) { return qvl::codes::textOrUnknown(qvl::codes::Family::Gpib, code); }

} // extern "C"
