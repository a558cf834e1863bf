#include "setup/router_access.h"

#include "client/connection.h"

namespace qvl::setup {

namespace {

constexpr int kReplyBudgetMs = 5000;

// A failure of the router or of the wait, as the library's codes give it.
int16_t codeOf(const client::Status &status) {
  switch (status.source) {
  case client::Source::kNone: return 0;
  case client::Source::kRouter: return static_cast<int16_t>(status.code);
  case client::Source::kClient:
    return status.is(client::ClientCode::kNoReplyInTime) ? QVS_NO_REPLY_IN_TIME : QVS_DEVICE_ERROR;
  case client::Source::kDevice: break;
  }
  return QVS_DEVICE_ERROR;
}

} // namespace

int16_t QvlRouter::open() {
  // The router is asked once at the start of a call, so that a call that cannot reach it
  // fails before it changes anything; the sessions connect when first used.
  if (depth_ == 0)
    if (client::Status reached = client::Connection().reachable(); !reached.ok())
      return codeOf(reached);
  ++depth_;
  return 0;
}

void QvlRouter::close() {
  if (depth_ > 0 && --depth_ == 0)
    sessions_.clear(); // no connection stays open between calls
}

QvlRouter::Session &QvlRouter::session(int16_t device) {
  auto at = sessions_.find(device);
  if (at == sessions_.end())
    at = sessions_.emplace(device, Session{client::Device(device, client::Options{kReplyBudgetMs, nullptr}), {}, 0})
             .first;
  return at->second;
}

int16_t QvlRouter::send(int16_t device, const std::string &line) {
  return codeOf(session(device).device.send(line));
}

int16_t QvlRouter::ask(int16_t device, const std::string &line, Answer &answer) {
  client::Reply reply = session(device).device.command(line);
  if (reply.status.source != client::Source::kDevice && !reply.ok())
    return codeOf(reply.status);
  answer.text = reply.text;
  answer.outcome = reply.status.source == client::Source::kDevice ? reply.status.code : 0;
  return 0;
}

int16_t QvlRouter::form(int16_t device, bool again, client::ReplyForm &form) {
  Session &s = session(device);
  // A new connection may meet a device started again, with its defaults.
  if (s.form && s.connection != s.device.connections())
    s.form.reset();
  if (again) {
    s.device.forgetForm();
    client::Result<client::ReplyForm> learnt = s.device.form();
    if (learnt.status.source == client::Source::kRouter || learnt.status.is(client::ClientCode::kNoReplyInTime))
      return codeOf(learnt.status);
    s.form.reset();
    if (learnt.ok()) {
      s.form = learnt.value;
      s.connection = s.device.connections();
    }
  }
  if (s.form) {
    form = *s.form;
  } else {
    form = client::ReplyForm{};
    form.prefix = std::to_string(device);
  }
  return 0;
}

} // namespace qvl::setup
