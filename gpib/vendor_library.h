// The GPIB card vendor's board library, loaded at run time with every call and status
// value looked up; missing any of them, the library is not used. Two name sets are
// accepted: the Windows library's (ibfindA, user_ibsta, user_iberr, user_ibcnt) and the
// Linux GPIB library's (ibfind, and ThreadIbsta, ThreadIberr, ThreadIbcnt or the
// variables ibsta, iberr, ibcnt).
#pragma once

#include <memory>
#include <string>

#include "gpib/vendor_api.h"

namespace qvl::gpib {

class VendorLibrary {
public:
  // Loads the library at path, an absolute path to a file that only root or this user
  // can have put there (see openTrustedFile). The file is opened once and the opened
  // file is what is loaded. nullptr and an error text otherwise.
  static std::unique_ptr<VendorLibrary> load(const std::string &path, std::string &error);
  ~VendorLibrary();
  VendorLibrary(const VendorLibrary &) = delete;
  VendorLibrary &operator=(const VendorLibrary &) = delete;

  vendor::IbCmd ibcmd = nullptr;
  vendor::IbConfig ibconfig = nullptr;
  vendor::IbFind ibfind = nullptr;
  vendor::IbGts ibgts = nullptr;
  vendor::IbLines iblines = nullptr;
  vendor::IbRd ibrd = nullptr;
  vendor::IbRpp ibrpp = nullptr;
  vendor::IbSic ibsic = nullptr;
  vendor::IbSre ibsre = nullptr;
  vendor::IbWait ibwait = nullptr;
  vendor::IbWrt ibwrt = nullptr;

  // The status after the last call, from whichever form the library offers.
  int ibsta() const { return staFn_ ? staFn_() : *staVar_; }
  int iberr() const { return errFn_ ? errFn_() : *errVar_; }
  int ibcnt() const { return cntFn_ ? cntFn_() : *cntVar_; }

private:
  explicit VendorLibrary(void *handle) : handle_(handle) {}
  bool lookUpStatus();

  void *handle_;
  vendor::ThreadStatus staFn_ = nullptr;
  vendor::ThreadStatus errFn_ = nullptr;
  vendor::ThreadStatus cntFn_ = nullptr;
  const volatile int *staVar_ = nullptr;
  const volatile int *errVar_ = nullptr;
  const volatile int *cntVar_ = nullptr;
};

} // namespace qvl::gpib
