// The GPIB card vendor's board library, loaded at run time with every call and status
// variable looked up; missing any of them, the library is not used.
#pragma once

#include <memory>
#include <string>

#include "gpib/vendor_api.h"

namespace qvl::gpib {

class VendorLibrary {
public:
  // Loads the library at path. Only an absolute path to a regular file that belongs to
  // root or to this user and that nobody else may write is loaded. nullptr and an error
  // text otherwise.
  static std::unique_ptr<VendorLibrary> load(const std::string &path, std::string &error);
  ~VendorLibrary();
  VendorLibrary(const VendorLibrary &) = delete;
  VendorLibrary &operator=(const VendorLibrary &) = delete;

  vendor::IbCmd ibcmd = nullptr;
  vendor::IbConfig ibconfig = nullptr;
  vendor::IbFindA ibfindA = nullptr;
  vendor::IbGts ibgts = nullptr;
  vendor::IbLines iblines = nullptr;
  vendor::IbRd ibrd = nullptr;
  vendor::IbRpp ibrpp = nullptr;
  vendor::IbSic ibsic = nullptr;
  vendor::IbSre ibsre = nullptr;
  vendor::IbWait ibwait = nullptr;
  vendor::IbWrt ibwrt = nullptr;
  int *ibsta = nullptr;
  int *iberr = nullptr;
  int *ibcnt = nullptr;

private:
  explicit VendorLibrary(void *handle) : handle_(handle) {}
  void *handle_;
};

} // namespace qvl::gpib
