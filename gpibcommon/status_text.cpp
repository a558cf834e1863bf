/*
 * Answers statusText by passing the code to the platform registry's GPIB family, after a
 * build-time check that every protocol status equals its registry code.
 */
#include "gpibcommon/protocol.h"
#include "platform/codes.h"

namespace qvl::gpib {

namespace gpibcodes = ::qvl::codes::gpib;
// A status renumbered on either side fails the build here, so statusText needs no mapping table
// and a new status needs an entry in both places.
static_assert(kStatusDone == gpibcodes::kDone && kStatusAboveSpecial == gpibcodes::kBadCommandByte &&
              kStatusNoEosChar == gpibcodes::kNoEosByte && kStatusNoFactor == gpibcodes::kNoTimeoutByte &&
              kStatusNoListener == gpibcodes::kNoListener && kStatusEnd == gpibcodes::kEndByEoi &&
              kStatusEos == gpibcodes::kEndByEos && kStatusReadTimeout == gpibcodes::kReadTimeout &&
              kStatusSendTimeout == gpibcodes::kWriteTimeout && kStatusRoleRefused == gpibcodes::kAddressRefused &&
              kStatusNoStatus == gpibcodes::kNoStatus && kStatusUnsupported == gpibcodes::kUnsupported &&
              kStatusUnknownOperation == gpibcodes::kUnknownOperation &&
              kStatusOutputTooSmall == gpibcodes::kBufferTooSmall && kStatusShortRequest == gpibcodes::kShortRequest &&
              kStatusCardAbsent == gpibcodes::kCardAbsent);

// The registry's text of the status.
std::string_view statusText(uint16_t status) { return codes::textOrUnknown(codes::Family::Gpib, status); }

} // namespace qvl::gpib
