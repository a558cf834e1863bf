// The device's message texts (shown as one line on standard error, captioned with the
// window title) and its fixed texts.
#pragma once

#include <string_view>

namespace qvl::dev {

enum MessageId : int {
  kMsgClassFailed = 1,
  kMsgWindowFailed = 2,
  kMsgUnknownModule = 3,
  kMsgLoadedAutomatically = 4,
  kMsgNoDeviceNumber = 5,
  kMsgPrivateMessageFailed = 6,
  kMsgCommandLost = 7,
  kMsgReplyLost = 8,
  kMsgHandlerFailed = 9,
  kMsgChannelsFailed = 10,
  kMsgUnregisterFailed = 11,
  kMsgRegisterFailed = 12,
};

// The text of a message id, or empty for an id without text.
std::string_view messageText(int id);

// Shows a message (one line "title: text" on standard error); id 0 shows nothing.
// Returns the id.
int showMessage(std::string_view title, int id);

constexpr std::string_view kCloseQuestion =
    "Warning! \n\nClosing this QVL Device may prevent the operation of applications which use QVL "
    "for the rest of this Windows session.";

} // namespace qvl::dev
