#include "gpibcommon/protocol.h"

namespace qvl::gpib {

std::string_view statusText(uint16_t status) {
  switch (status) {
  case kStatusDone: return "done";
  case kStatusAboveSpecial: return "command byte above 0x93";
  case kStatusNoEosChar: return "0x84 without its EOS character";
  case kStatusNoFactor: return "0x87 without its time-out factor";
  case kStatusNoListener: return "byte not sent: no listener";
  case kStatusEnd: return "read ended on EOI";
  case kStatusEos: return "read ended on the EOS character";
  case kStatusReadTimeout: return "read timed out";
  case kStatusSendTimeout: return "byte not accepted in time";
  case kStatusRoleRefused: return "the bus did not take the new role";
  case kStatusNoStatus: return "no status from the driver";
  case kStatusUnsupported: return "special command byte not supported";
  case kStatusUnknownOperation: return "unknown operation";
  case kStatusOutputTooSmall: return "output buffer too small";
  case kStatusShortRequest: return "request shorter than its count";
  case kStatusCardAbsent: return "card absent";
  default: return "unknown status";
  }
}

} // namespace qvl::gpib
