// serqvl QVLROUTE <device> [TRACE]   — started by the router
// serqvl --about                      — the about box
#include "device/host/serqvl_main.h"

int main(int argc, char **argv) { return qvl::dev::serqvlMain(argc, argv, {}); }
