// How the library reaches devices: command lines through the router, one reply read
// within 5000 ms. An interface, so that the state rules can be tested over a fake.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::setup {

class RouterAccess {
public:
  virtual ~RouterAccess() = default;
  // Opens the router interface for one library call; a router code on failure. Opens
  // nest: a step that opens and closes inside an opened call (unloading a setup in the
  // middle of a load) leaves the interface open for the rest of the call.
  virtual int16_t open() = 0;
  virtual void close() = 0;
  virtual int16_t send(int16_t device, const std::string &line, bool replyWanted) = 0;
  // The next reply, cut to max characters: 0, 29 after 5000 ms, or a router code.
  virtual int16_t reply(std::string &text, size_t max) = 0;
};

// The real router, through libqvlroute.
class QvlRouter final : public RouterAccess {
public:
  ~QvlRouter() override;
  int16_t open() override;
  void close() override;
  int16_t send(int16_t device, const std::string &line, bool replyWanted) override;
  int16_t reply(std::string &text, size_t max) override;

private:
  int depth_ = 0; // opens not yet closed
  uint16_t handle_ = 0;
  int16_t lastDevice_ = 0;
};

} // namespace qvl::setup
