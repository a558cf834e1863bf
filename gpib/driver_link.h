// The driver as the library reaches it: a connection to the driver daemon's Unix socket
// standing for an open device handle, and one DeviceIoControl per framed request.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qvl::gpib {

constexpr int kNoHandle = -1;

// Connects to the daemon; kNoHandle when nobody answers at path, or when the one who
// answers is neither this user nor root (nothing has been sent to it then).
int openDriver(const std::string &path);
void closeDriver(int handle);

// One DeviceIoControl: sends code and input, asks for output.size() bytes. True when the
// call succeeded; output then holds `returned` bytes from the driver at its start (the
// rest is untouched). False on any failure of the call or the connection.
bool deviceIoControl(int handle, uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                     uint32_t &returned);

} // namespace qvl::gpib
