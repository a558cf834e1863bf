// The about box's fields, printed by serqvl --about.
#pragma once

#include <string>

namespace qvl::dev {

constexpr const char *kHandlerDescription = "SerQVL Serial Instrument Driver";
constexpr const char *kMakersNotice = "QVL for Linux - serial instrument device";

std::string aboutText();

} // namespace qvl::dev
