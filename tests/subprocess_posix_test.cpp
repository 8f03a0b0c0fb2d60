#include <gtest/gtest.h>
#include <errno.h>
#include <sys/wait.h>

#include <chrono>

#include "subprocess.h"
#include "test_util.h"

using namespace arcadel;

// The detached child is not ours to reap: nothing is left waiting for us.
TEST(StartDetachedPosix, LeavesNoChildBehind) {
  ASSERT_FALSE(startDetached({"sleep", {"2"}, "", 0, "", {}}));
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunProcessPosix, SignalEndsAreErrors) {
  ProcessResult r;
  Err e = runProcess("sh", {"-c", "kill -TERM $$"}, Output::Combined, r);
  EXPECT_EQ(e.text(), "signal: terminated");
  EXPECT_EQ(r.exitCode, -1);
}

// A process the child leaves running keeps the pipe open; the child's end is
// what counts.
TEST(RunProcessPosix, GrandchildHoldingThePipeIsNotAwaited) {
  auto start = std::chrono::steady_clock::now();
  std::string out;
  EXPECT_FALSE(runCombined("sh", {"-c", "sleep 5 & echo hola"}, out));
  EXPECT_EQ(out, "hola\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}
