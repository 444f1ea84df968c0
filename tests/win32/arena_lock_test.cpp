// The arena locks against holders killed at any instruction: processes that take and let go
// of the private arena's lock on several threads are killed at random moments, again and
// again; after each few kills a fresh process must still make, signal and wait on objects of
// every kind within a (generous, real-time) bound.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <random>
#include <string>
#include <thread>

#include "orvik_test.h"

using orvik::test::KillChild;
using orvik::test::OrvikTest;
using orvik::test::SpawnChild;
using orvik::test::WaitChild;

namespace {

class ArenaLockTest : public OrvikTest {};

TEST_F(ArenaLockTest, HoldersKilledAtRandomNeverBlockAFreshProcess) {
  constexpr int kKills = 200, kProbeEvery = 10;
  std::mt19937 rng(std::random_device{}());
  for (int kill = 0; kill < kKills; ++kill) {
    int pid = SpawnChild("arena_child", {"churn", "4"});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
    KillChild(pid);
    if ((kill + 1) % kProbeEvery != 0) continue;
    // A fresh process uses the arena: it must get through, whatever the killed held.
    int probe = SpawnChild("arena_child", {"basic", "private"});
    ASSERT_GT(probe, 0);
    int rc = WaitChild(probe, 60000);
    if (rc == INT_MIN) KillChild(probe);
    ASSERT_EQ(rc, 0) << "a fresh process did not get through after " << kill + 1 << " killed lock holders"
                     << (rc == INT_MIN ? " (it hung)" : "");
  }
}

}  // namespace
