/*
 * Turns a code into text by its source. The server's own codes come from a fixed table and router
 * and device codes from the qvlroute texts; anything left without text reads "code N".
 */
#include "services/web/codes.h"

#include <cstdint>

#include "qvl/qvlroute.h"

namespace qvl::web {
namespace {

const char *webText(int code) {
  switch (code) {
  case kBadParameter: return "a query parameter is missing or not valid";
  case kBadBody: return "the body is not the JSON object this call takes";
  case kNoToken: return "this call needs a known token (Authorization: Bearer TOKEN)";
  case kNoSuchDevice: return "no such device in QVL.INI";
  case kNotFound: return "no such path";
  case kTooLarge: return "the request is larger than allowed";
  case kNoReply: return "no reply from the device in time";
  case kTooManyStreams: return "every event stream is taken";
  case kNoDatabase: return "the recorder's database cannot be read";
  case kBadMethod: return "this path does not take this method";
  case kStopping: return "the server is stopping";
  case kBadRequest: return "the request could not be read (malformed, or larger than allowed)";
  case kNotThisHost: return "this server does not answer for that host name";
  case kBusy: return "the server is busy; try again shortly";
  case kNoSuchAlarm: return "the device has never shown this alarm tripped";
  case kAlarmStateRefuses: return "the alarm's state does not take this action";
  case kNoRole: return "the token's role does not allow this call";
  }
  // An unknown web code gives null, which codeText turns into "code N".
  return nullptr;
}

} // namespace

std::string codeText(CodeSource source, int code) {
  const char *text = nullptr;
  switch (source) {
  case CodeSource::Web: text = webText(code); break;
  case CodeSource::Router:
    // Only codes that fit an int16_t are looked up; 70000 from the router reads "code 70000".
    text = code >= INT16_MIN && code <= INT16_MAX ? QVLRouteText(static_cast<int16_t>(code)) : nullptr;
    break;
  case CodeSource::Device:
    text = code >= INT16_MIN && code <= INT16_MAX ? QVLOutcomeText(static_cast<int16_t>(code)) : nullptr;
    break;
  }
  // A null or empty text falls back, so codeText(Web, 42) gives "code 42".
  return text && *text ? std::string(text) : "code " + std::to_string(code);
}

CodeSource exchangeErrorSource(int routerCode) {
  // kNoReply (907) is the server's own code; every other code from a failed exchange is the
  // router's.
  return routerCode == kNoReply ? CodeSource::Web : CodeSource::Router;
}

const char *sourceName(CodeSource source) {
  switch (source) {
  case CodeSource::Device: return "device";
  case CodeSource::Router: return "router";
  case CodeSource::Web: return "web";
  }
  // A value outside the three enumerators reads as web.
  return "web";
}

} // namespace qvl::web
