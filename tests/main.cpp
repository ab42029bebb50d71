// Test entry point. The test binary doubles as a small child program for the
// process tests: "--child print-args ..." writes its arguments one per line
// (hex-encoded, so any byte survives), "--child exit N TEXT" prints TEXT and
// exits with N, "--child sleep MS" waits that long, "--child write-hex HEX"
// writes the bytes HEX stands for, "--child lock PATH SECONDS" takes the
// command lock and exits holding it, "--child load-dll NAME 0|1" loads a DLL by
// name (Windows), after restricting the DLL search with 1, "--child
// spawn-holder exit|hang" starts a grandchild that holds its output, prints
// both process IDs, then exits or waits, "--child flood DIR BYTES TAIL" writes
// much output on a signal and ends at once (see test_support.cpp), "--child
// pid-sleep PATH MS" writes its process ID to PATH and waits, "--child
// hold-tool PATH" runs pid-sleep as a tool, and "--child print-cwd" prints its
// current folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/program.h"
#include "test_support.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::programArgs(argc, argv);
  if (args.size() >= 3 && args[1] == "--child") return testsupport::childMain(args);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
