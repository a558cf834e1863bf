/*
 * Turns a Status into readable text. text() picks the registry family from the source and asks
 * codes::textOrUnknown for the code's wording. describe() puts the origin and the number before
 * that wording. The static_assert keeps each ClientCode equal to the registry's client code, so
 * client texts are looked up under matching numbers.
 */
#include "client/status.h"

#include "platform/codes.h"

namespace qvl::client {

// The client's own codes are the registry's client family.
static_assert(static_cast<int>(ClientCode::kNoReplyInTime) == codes::client::kNoReplyInTime &&
              static_cast<int>(ClientCode::kStopped) == codes::client::kStopped &&
              static_cast<int>(ClientCode::kReplyShape) == codes::client::kReplyShape &&
              static_cast<int>(ClientCode::kBadWord) == codes::client::kBadWord &&
              static_cast<int>(ClientCode::kRunTogether) == codes::client::kRunTogether);

const char *Status::text() const {
  switch (source) {
  case Source::kNone: return "success";
  case Source::kDevice: return codes::textOrUnknown(codes::Family::Outcome, code);
  case Source::kRouter: return codes::textOrUnknown(codes::Family::Route, code);
  case Source::kClient: return codes::textOrUnknown(codes::Family::Client, code);
  }
  // Reached only for a source value outside the four enumerators, such as one made by a cast.
  return "unknown code";
}

std::string Status::describe() const {
  const char *where = source == Source::kDevice   ? "device outcome "
                      : source == Source::kRouter ? "router "
                      : source == Source::kClient ? "client "
                                                  : "";
  // Success has no code worth showing, so this returns "success" rather than "0: success".
  if (source == Source::kNone)
    return text();
  return where + std::to_string(code) + ": " + text();
}

} // namespace qvl::client
