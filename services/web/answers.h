// The JSON answers every part of the server gives: a body with its status, and the one
// error shape {"error": {"source", "code", "text"}} with the status that goes with it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "services/web/codes.h"
#include "services/web/http_message.h"

namespace qvl::web {

// Seconds a client is told to wait (Retry-After) when a bound is reached.
inline constexpr int kRetryAfterS = 2;

// The status of one of the server's own codes.
int httpStatus(int webCode);

void sendJson(HttpResponse &res, int status, const nlohmann::json &j);

// An error of source; detail, when given, goes beside the text. status 0 takes the
// code's own (httpStatus for the server's codes, 502 for the router's, 422 for a
// device's). Busy answers carry Retry-After.
void sendError(HttpResponse &res, CodeSource source, int code, const std::string &detail = "", int status = 0);

} // namespace qvl::web
