#include "setup/router_access.h"

#include "platform/clock.h"
#include "qvl/qvlroute.h"
#include "qvl/qvslib.h"

namespace qvl::setup {

namespace {
constexpr uint32_t kReplyBudgetMs = 5000;
}

QvlRouter::~QvlRouter() {
  if (depth_ > 0)
    CloseQVLInterface(handle_);
}

int16_t QvlRouter::open() {
  if (depth_ == 0)
    if (int16_t rc = OpenQVLInterface(&handle_); rc != 0)
      return rc;
  ++depth_;
  return 0;
}

void QvlRouter::close() {
  if (depth_ > 0 && --depth_ == 0)
    CloseQVLInterface(handle_);
}

int16_t QvlRouter::send(int16_t device, const std::string &line, bool replyWanted) {
  lastDevice_ = device;
  return SendQVLCommand(handle_, device, line.c_str(), replyWanted ? 1 : 0);
}

int16_t QvlRouter::reply(std::string &text, size_t max) {
  char buffer[QVL_ROUTE_MAX_TEXT + 1];
  uint32_t start = monotonicMs();
  for (;;) {
    int16_t device = 0;
    int16_t rc = GetQVLReply(handle_, &device, buffer, sizeof buffer, 0);
    if (rc == 0) {
      text.assign(buffer);
      if (text.size() > max)
        text.resize(max);
      return 0;
    }
    if (rc != QVL_ROUTE_NOT_READY) {
      AbortQVLReply(handle_, lastDevice_);
      return rc;
    }
    uint32_t spent = monotonicMs() - start;
    if (spent >= kReplyBudgetMs) {
      AbortQVLReply(handle_, lastDevice_);
      return QVS_NO_REPLY_IN_TIME;
    }
    // Sleep until a reply arrives rather than asking again and again.
    WaitQVLReply(handle_, static_cast<int32_t>(kReplyBudgetMs - spent));
  }
}

} // namespace qvl::setup
