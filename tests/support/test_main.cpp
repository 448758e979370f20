// The test binaries' main. The app ignores SIGPIPE at start-up, so a write to a peer that has
// gone is an EPIPE error; the tests run the same code and need the same disposition.
#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
