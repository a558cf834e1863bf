// The codes the server answers with, and the one place that turns any code into text:
// device outcomes, router results and the server's own codes.
#pragma once

#include <string>

namespace qvl::web {

// Where a code comes from; the same number means different things in each.
enum class CodeSource { Device, Router, Web };

// The server's own codes (HTTP status in brackets).
enum WebCode : int {
  kBadParameter = 901,   // a query parameter missing or not valid (400)
  kBadBody = 902,        // the body is not the JSON object the call takes (400)
  kNoToken = 903,        // a call without a token, or with one that is not known (401)
  kNoSuchDevice = 904,   // the device is not in QVL.INI (404)
  kNotFound = 905,       // no such path (404)
  kTooLarge = 906,       // the request or its body is larger than allowed (413)
  kNoReply = 907,        // no reply from the device in time (504)
  kTooManyStreams = 908, // every event stream is taken (503)
  kNoDatabase = 909,     // the recorder's database cannot be read (503)
  kBadMethod = 910,      // the path does not take this method (405)
  kStopping = 911,       // the server is stopping (503)
  kBadRequest = 912,     // the request could not be read: malformed, or too large (400, 414, 431)
  kNotThisHost = 913,    // the Host header names another server (421)
  kBusy = 914,           // every connection or worker is taken (503, with Retry-After)
  kNoRole = 915,         // the token's role does not cover the call (403)
  kNoSuchAlarm = 916,    // the device has never shown this alarm tripped (404)
  kAlarmStateRefuses = 917, // the alarm's state does not take the action (409)
};

// The text of a code; never empty (an unknown code reads "code N").
std::string codeText(CodeSource source, int code);

// Where a failed exchange's code belongs: the router's codes, or the server's own
// kNoReply when no reply came in time.
CodeSource exchangeErrorSource(int routerCode);

// "device", "router" or "web".
const char *sourceName(CodeSource source);

} // namespace qvl::web
