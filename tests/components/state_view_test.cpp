// The filter's state view as its readers judge it: live only while its owner process (the same
// process id, start time and boot) runs and its driver is loaded.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "state_view.h"
#include "win32/internal/procinfo.h"

namespace orvik::test {
namespace {

std::string Owner(long pid, unsigned long long start, const std::string& boot, const char* driver) {
  return "# view\nowner_pid=" + std::to_string(pid) + "\nowner_start=" + std::to_string(start) + "\nowner_boot=" + boot +
         "\ndriver=" + driver + "\ninitialized=1\nmonitor=on\n[context 0x0]\nmonitor=inner\n";
}

TEST(StateViewTest, LiveOnlyWhileItsOwnerRunsWithItsDriverLoaded) {
  const int me = int(getpid());
  const unsigned long long start = w32::ProcessStartTime(me);
  ASSERT_NE(start, 0u);
  const std::string boot = filter::CurrentBootId();
  // A process that has ended (reaped): its id and start time as a view would have named them.
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  unsigned long long childStart = 0;
  for (int i = 0; i < 1000 && !(childStart = w32::ProcessStartTime(int(child))); ++i) usleep(1000);
  ASSERT_NE(childStart, 0u);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const struct {
    const char* name;
    std::string text;
    bool live;
    std::string reason;
  } cases[] = {
      {"this process, loaded", filter::StateViewOwnerLines(true) + "monitor=on\n", true, ""},
      {"written as this process", Owner(me, start, boot, "loaded"), true, ""},
      {"this process, unloaded", filter::StateViewOwnerLines(false), false,
       "the filter driver was unloaded (process " + std::to_string(me) + ")"},
      {"a view without owner lines", "initialized=1\nmonitor=on\n", false, "the state view names no owner process"},
      {"an owner without a start time", "owner_pid=" + std::to_string(me) + "\ndriver=loaded\n", false,
       "the state view names no start time of process " + std::to_string(me)},
      {"an owner that has ended", Owner(child, childStart, boot, "loaded"), false,
       "the state view is from process " + std::to_string(child) + ", which has ended"},
      {"an owner that unloaded the driver and has ended", Owner(child, childStart, boot, "unloaded"), false,
       "the filter driver was unloaded (process " + std::to_string(child) + ")"},
      {"its id reused by another process", Owner(me, start + 1, boot, "loaded"), false,
       "the state view is from process " + std::to_string(me) + ", which has ended"},
      {"an earlier boot", Owner(me, start, "00000000-0000-0000-0000-000000000000", "loaded"), false,
       "the state view is from process " + std::to_string(me) + " of an earlier boot"},
      {"a damaged owner line", "owner_pid=12x\nowner_start=1\ndriver=loaded\n", false,
       "the state view names no owner process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const filter::StateView v = filter::JudgeStateView(c.text);
    EXPECT_TRUE(v.present);
    EXPECT_EQ(v.live, c.live);
    EXPECT_EQ(v.reason, c.reason);
  }
  // Lines of sections do not override the global ones.
  EXPECT_EQ(filter::JudgeStateView(Owner(me, start, boot, "loaded")).Value("monitor"), "on");
  // No view at all.
  const filter::StateView none = filter::ReadStateView("/nonexistent-orvik-runtime");
  EXPECT_FALSE(none.present);
  EXPECT_FALSE(none.live);
  EXPECT_EQ(none.reason, "the filter has published no state view");
}

}  // namespace
}  // namespace orvik::test
