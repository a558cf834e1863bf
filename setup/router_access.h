// How the library reaches devices: command lines through the router in qvlclient
// sessions, one reply waited for within 5000 ms, and replies read with the client layer's
// readers under the form the device has (echo on or off, any reply-part separator). An
// interface, so that the state rules can be tested over a router of the test's own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/device.h"
#include "qvl/qvslib.h"

namespace qvl::setup {

// A reply: the text as the device sent it and the command's outcome (the one carried
// with the reply, else judged from its text: "ERROR 30", "SHOW failed").
struct Answer {
  std::string text;
  int outcome = 0;
};

class RouterAccess {
public:
  virtual ~RouterAccess() = default;
  // Opens the router interface for one library call; a router code on failure. Opens
  // nest: a step that opens and closes inside an opened call (unloading a setup in the
  // middle of a load) leaves the interface open for the rest of the call.
  virtual int16_t open() = 0;
  virtual void close() = 0;
  // A command line that wants no reply (DEF, CHW): 0 or a router code.
  virtual int16_t send(int16_t device, const std::string &line) = 0;
  // A command line and its reply: 0, 29 when none came within 5000 ms, or a router code.
  virtual int16_t ask(int16_t device, const std::string &line, Answer &answer) = 0;
  // The settings the device's replies are read with: those learnt last (DCONFIG), at first
  // a device's defaults (a blank, the device number as prefix); with again, learnt anew.
  // 0, 29 or a router code; a device that does not tell them is read with the defaults.
  virtual int16_t form(int16_t device, bool again, client::ReplyForm &form) = 0;
};

// Reads a reply with reader under the device's form. A reply that does not fit it (or
// fits with doubt) is read once more with the form learnt anew, as another client may
// have changed echo or separators. 0, a code of form(), or 56 for a reply that is not of
// the command's shape. A device whose replies fit its defaults is never asked DCONFIG.
template <typename T, typename Reader>
int16_t readAnswer(RouterAccess &router, int16_t device, std::string_view text, Reader reader, T &value) {
  client::ReplyForm form;
  if (int16_t rc = router.form(device, false, form); rc != 0)
    return rc;
  client::Parsed<T> parsed = reader(text, form);
  if (parsed.fit != client::Fit::kFits) {
    if (int16_t rc = router.form(device, true, form); rc != 0)
      return rc;
    parsed = reader(text, form);
  }
  if (!parsed.fits())
    return QVS_DEVICE_ERROR;
  value = std::move(parsed.value);
  return 0;
}

// The real router, through a qvlclient session per device for the length of a call.
class QvlRouter final : public RouterAccess {
public:
  int16_t open() override;
  void close() override;
  int16_t send(int16_t device, const std::string &line) override;
  int16_t ask(int16_t device, const std::string &line, Answer &answer) override;
  int16_t form(int16_t device, bool again, client::ReplyForm &form) override;

private:
  struct Session {
    client::Device device;
    std::optional<client::ReplyForm> form; // learnt on connection number `connection`
    uint32_t connection = 0;
  };
  Session &session(int16_t device);

  int depth_ = 0; // opens not yet closed
  std::map<int16_t, Session> sessions_;
};

} // namespace qvl::setup
