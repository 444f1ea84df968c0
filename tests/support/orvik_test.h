// Test support: every test program works in a throw-away installation root of its own, with
// the layer's clock sped up, and can start the child programs built beside it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::test {

// The root of this test program (created on first use, removed at exit).
const std::string& TestRoot();
// Folder of the built programs and libraries (ORVIK_BUILD_OUT, else the test's own folder).
std::string BuildOut();
// The path of a copy of the built program `program`, for running it as another user (nobody):
// the build folder may lie in a folder other users cannot enter (a clone in a private home
// folder), so the program and the libraries built beside it are copied, once per test program,
// into a fresh folder of this user's under /tmp that everyone may enter but nobody else may
// write (mode 0755), removed at exit. Empty when the copy could not be made.
std::string StagedProgram(const std::string& program);
// Starts a program from the build folder with arguments; returns the pid (the child gets the
// test root in ORVIK_ROOT).
int SpawnChild(const std::string& program, const std::vector<std::string>& args);
// Waits for a child; returns its exit status (or -signal), or INT_MIN on time-out.
int WaitChild(int pid, int timeout_ms = 30000);
void KillChild(int pid);

// Base fixture: makes sure the test root exists and the time scale is set.
class OrvikTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace orvik::test
