// The device program with the test suite's module types built in (after the program's
// own): "Probe" and "Silent". QVL.INI places them like any module type.
#include "device/host/serqvl_main.h"
#include "tests/support/probe_module.h"

int main(int argc, char **argv) {
  static qvl::test::ProbeState probe;
  return qvl::dev::serqvlMain(argc, argv, {qvl::test::probeType(probe), qvl::test::silentType()});
}
