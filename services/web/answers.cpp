/*
 * Builds the server's JSON replies. sendError wraps a code in the error shape and picks the status
 * from the code's source unless one is given, then hands off to sendJson, which marks every answer
 * no-store.
 */
#include "services/web/answers.h"

#include "services/web/json.h"

namespace qvl::web {

int httpStatus(int webCode) {
  switch (webCode) {
  case kBadParameter:
  case kBadBody:
  case kBadRequest: return 400;
  case kNoToken: return 401;
  case kNoRole: return 403;
  case kNoSuchDevice:
  case kNotFound:
  case kNoSuchAlarm: return 404;
  case kBadMethod: return 405;
  case kAlarmStateRefuses: return 409;
  case kTooLarge: return 413;
  case kNotThisHost: return 421;
  case kNoReply: return 504;
  case kTooManyStreams:
  case kNoDatabase:
  case kStopping:
  case kBusy: return 503;
  }
  // Any code not listed here gives 500.
  return 500;
}

void sendJson(HttpResponse &res, int status, const nlohmann::json &j) {
  res.status = status;
  // Every JSON answer is marked no-store, so a client does not reuse an earlier state.
  res.setHeader("Cache-Control", "no-store");
  res.setContent(dumpJson(j), "application/json");
}

void sendError(HttpResponse &res, CodeSource source, int code, const std::string &detail, int status) {
  nlohmann::json j = errorJson(source, code);
  if (!detail.empty())
    j["error"]["detail"] = detail;
  // With status 0, a router code answers 502 and a device's code 422, while a server code goes
  // through httpStatus.
  if (status == 0)
    status = source == CodeSource::Web ? httpStatus(code) : source == CodeSource::Router ? 502 : 422;
  if (source == CodeSource::Web && (code == kTooManyStreams || code == kBusy))
    res.setHeader("Retry-After", std::to_string(kRetryAfterS));
  sendJson(res, status, j);
}

} // namespace qvl::web
