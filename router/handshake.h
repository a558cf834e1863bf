// What every link to the router starts with, and the one question any process may ask
// it without introducing itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "router/connection.h"

namespace qvl::route {

// How long a peer waits for the router to answer its Hello, or to take a frame.
constexpr int kHandshakeMs = 5000;

// Connects to the router at socketPath and introduces the process in its role (with
// what it can do, for a device); on 0, io holds the welcomed connection.
int16_t handshake(std::unique_ptr<Connection> &io, const std::string &socketPath, uint16_t role,
                  int16_t device, int16_t abilities = 0);

// Copies text into buffer, NUL-terminated and cut to size - 1 (size > 0).
void copyOut(const std::string &text, char *buffer, uint16_t size);

// Asks the router at socketPath for its QVL.INI path; empty when it does not answer.
std::string askIniPath(const std::string &socketPath);

} // namespace qvl::route
