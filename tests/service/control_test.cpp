// Tests of status reporting and the control handler in a process that has no status handle
// (every report fails, as a report to a vanished SCM would), the image-path check, the
// real-time start without real-time scanning and the worker bookkeeping of the stop event.
#include "service/control.h"

#include <gtest/gtest.h>

#include <string>

#include "service/realtime.h"
#include "service/service.h"
#include "trace/trace.h"
#include "spine_test.h"

namespace orvik::test {
namespace {

const std::u16string kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\orvik";

class ControlTest : public SpineTest {
 protected:
  void SetUp() override {
    SpineTest::SetUp();
    done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hServDoneEvent = done_;
    sshStatusHandle = nullptr;
    g_dwCurrentState = SERVICE_START_PENDING;
    g_dwCheckPoint = 0;
    StartTrace();
  }
  void TearDown() override {
    hServDoneEvent = nullptr;
    CloseHandle(done_);
    SpineTest::TearDown();
  }
  bool DoneSignalled() const { return WaitForSingleObject(done_, 0) == WAIT_OBJECT_0; }
  HANDLE done_ = nullptr;
};

TEST_F(ControlTest, FailedReportSignalsStopAndTraces) {
  EXPECT_FALSE(ReportStatusToSCMgr(SERVICE_RUNNING, 0, 0, 0));
  EXPECT_TRUE(DoneSignalled());
  EXPECT_TRUE(Traced("[ReportStatusToSCMgr] SetServiceStatus Failed! Error = 6"));
}

TEST_F(ControlTest, FailedReportBeforeTheEventExistsIsOnlyTraced) {
  hServDoneEvent = nullptr;
  EXPECT_FALSE(ReportStatusToSCMgr(SERVICE_START_PENDING, 0, 1, 3000));
  EXPECT_FALSE(DoneSignalled());
  EXPECT_TRUE(Traced("[ReportStatusToSCMgr] SetServiceStatus Failed! Error = 6"));
}

TEST_F(ControlTest, RecordFields) {
  const struct {
    DWORD state;
    DWORD accepted;
  } cases[] = {{SERVICE_START_PENDING, 0},
               {SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN},
               {SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN},
               {SERVICE_STOPPED, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN}};
  for (const auto& c : cases) {
    ReportStatusToSCMgr(c.state, 0, 7, 1234);
    EXPECT_EQ(ssStatus.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(ssStatus.dwCurrentState, c.state);
    EXPECT_EQ(ssStatus.dwControlsAccepted, c.accepted) << c.state;
    EXPECT_EQ(ssStatus.dwWin32ExitCode, 0u);
    EXPECT_EQ(ssStatus.dwServiceSpecificExitCode, 1066u);
    EXPECT_EQ(ssStatus.dwCheckPoint, 7u);
    EXPECT_EQ(ssStatus.dwWaitHint, 1234u);
  }
}

TEST_F(ControlTest, ProgressCheckPointsAreOdd) {
  for (DWORD expected : {1u, 3u, 5u, 7u}) {
    ReportProgress();
    EXPECT_EQ(ssStatus.dwCheckPoint, expected);
    EXPECT_EQ(ssStatus.dwWaitHint, 3000u);
    EXPECT_EQ(ssStatus.dwCurrentState, SERVICE_START_PENDING);
  }
  g_dwCheckPoint = 0;
  g_dwCurrentState = SERVICE_STOP_PENDING;
  ReportProgress();
  EXPECT_EQ(ssStatus.dwCheckPoint, 1u);
  EXPECT_EQ(ssStatus.dwCurrentState, SERVICE_STOP_PENDING);
}

TEST_F(ControlTest, StopAndShutdown) {
  const struct {
    DWORD control;
    const char* trace;
  } cases[] = {{SERVICE_CONTROL_STOP, "Stop service..."}, {SERVICE_CONTROL_SHUTDOWN, "[System shutdown] Stop service..."}};
  for (const auto& c : cases) {
    ResetEvent(done_);
    g_dwCurrentState = SERVICE_RUNNING;
    g_dwCheckPoint = 4;
    ServiceCtrlHandler(c.control);
    EXPECT_TRUE(DoneSignalled()) << c.control;
    EXPECT_EQ(ssStatus.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(ssStatus.dwCheckPoint, 1u);
    EXPECT_EQ(ssStatus.dwWaitHint, 3000u);
    EXPECT_TRUE(Traced(c.trace));
    // The handler leaves the state and the counter to service_main.
    EXPECT_EQ(g_dwCurrentState.load(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(g_dwCheckPoint.load(), 4u);
  }
}

// While the service starts it accepts nothing until a stop can be honoured; from then on its
// START_PENDING reports accept stop and shutdown, a stop turns the current state to
// STOP_PENDING (so the progress reports say it stops), and the RUNNING report is refused.
TEST_F(ControlTest, StopWhileStarting) {
  const DWORD stopControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  const struct {
    bool stoppable;
    DWORD control;  // 0: none
    DWORD progressState, accepted;
    bool runs;
  } cases[] = {
      {false, 0, SERVICE_START_PENDING, 0, true},
      {true, 0, SERVICE_START_PENDING, stopControls, true},
      {true, SERVICE_CONTROL_STOP, SERVICE_STOP_PENDING, stopControls, false},
      {true, SERVICE_CONTROL_SHUTDOWN, SERVICE_STOP_PENDING, stopControls, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stoppable << " " << c.control);
    ResetEvent(done_);
    g_dwCurrentState = SERVICE_START_PENDING;
    g_dwCheckPoint = 6;
    g_bStopWhileStarting = c.stoppable;
    if (c.control) ServiceCtrlHandler(c.control);
    EXPECT_EQ(StopRequestedWhileStarting(), c.control != 0);
    EXPECT_EQ(DoneSignalled(), c.control != 0);
    ReportProgress();
    EXPECT_EQ(ssStatus.dwCurrentState, c.progressState);
    EXPECT_EQ(ssStatus.dwControlsAccepted, c.accepted);
    EXPECT_EQ(ssStatus.dwCheckPoint, 7u);
    ReportRunning();  // fails here as every report does; what counts is whether it takes the state
    EXPECT_EQ(g_dwCurrentState.load(), c.runs ? DWORD(SERVICE_RUNNING) : DWORD(SERVICE_STOP_PENDING));
    if (c.runs) {
      EXPECT_EQ(ssStatus.dwCurrentState, DWORD(SERVICE_RUNNING));
      EXPECT_FALSE(g_bStopWhileStarting.load());
    }
  }
  g_bStopWhileStarting = false;
}

TEST_F(ControlTest, OtherControlsAnswerRunning) {
  for (DWORD control : {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_PAUSE, 200u}) {
    ServiceCtrlHandler(control);
    EXPECT_EQ(ssStatus.dwCurrentState, SERVICE_RUNNING) << control;
    EXPECT_EQ(ssStatus.dwCheckPoint, 0u);
    EXPECT_EQ(ssStatus.dwWaitHint, 0u);
  }
}

TEST_F(ControlTest, ImagePathQuotedWhenNeeded) {
  const struct {
    std::u16string path;
    std::u16string expected;
    bool modified;
  } cases[] = {
      {u"C:\\Program Files\\x\\y.exe", u"\"C:\\Program Files\\x\\y.exe\"", true},
      {u"\"C:\\Program Files\\x\\y.exe\"", u"\"C:\\Program Files\\x\\y.exe\"", false},
      {u"\"unbalanced", u"\"unbalanced", false},
      // 259 characters, the longest value the check reads: quoted beyond 260 characters.
      {u"C:\\" + std::u16string(256, u'p'), u"\"C:\\" + std::u16string(256, u'p') + u"\"", true},
  };
  for (const auto& c : cases) {
    StartTrace();
    RegSetString(kServiceKey, u"ImagePath", c.path);
    CheckServiceReg(u"orvik");
    std::u16string now;
    ASSERT_TRUE(RegGetString(kServiceKey, u"ImagePath", &now));
    EXPECT_EQ(now, c.expected);
    EXPECT_TRUE(Traced("[CheckServiceReg] Check orvik(" + Utf16ToUtf8(c.path) + ").."));
    EXPECT_EQ(Traced("[CheckServiceReg] Need to modify " + Utf16ToUtf8(c.expected)), c.modified);
  }
}

TEST_F(ControlTest, ImagePathTooLongOrMissingIsLeftAlone) {
  const std::u16string tooLong = u"C:\\" + std::u16string(300, u'q');
  RegSetString(kServiceKey, u"ImagePath", tooLong);
  CheckServiceReg(u"orvik");
  std::u16string now;
  ASSERT_TRUE(RegGetString(kServiceKey, u"ImagePath", &now));
  EXPECT_EQ(now, tooLong);
  RegSetString(kServiceKey, u"ImagePath", u"");
  CheckServiceReg(u"orvik");
  ASSERT_TRUE(RegGetString(kServiceKey, u"ImagePath", &now));
  EXPECT_EQ(now, u"");
  CheckServiceReg(u"no-such-service");
  EXPECT_TRUE(TraceTexts().empty());
}

TEST_F(ControlTest, RealTimeOffSignalsInitDone) {
  g_dwPlugInCtrlFlag = 0;
  HANDLE initDone = CreateEventW(nullptr, TRUE, TRUE, kIotInitDoneEvent);  // left set earlier
  ASSERT_NE(initDone, nullptr);
  EXPECT_TRUE(qxntStart(TRUE));
  EXPECT_EQ(WaitForSingleObject(initDone, 0), WAIT_OBJECT_0);
  CloseHandle(initDone);
}

DWORD WINAPI WaitOnDone(LPVOID) {
  WaitForSingleObject(hServDoneEvent.load(), INFINITE);
  Sleep(20);
  return 0;
}

// A worker that is stuck until the test lets it go (reports fail here, and a failed report
// signals hServDoneEvent, so it must not wait on that).
DWORD WINAPI WaitOnGate(LPVOID gate) {
  WaitForSingleObject(static_cast<HANDLE>(gate), INFINITE);
  return 0;
}

TEST_F(ControlTest, ALongWaitForWorkersKeepsReportingStopPending) {
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE h = CreateServiceWorker(WaitOnGate, gate, nullptr);
  ASSERT_NE(h, nullptr);
  CloseHandle(h);
  g_dwCurrentState = SERVICE_STOP_PENDING;
  g_dwCheckPoint = 0;
  // Ten wait hints with the worker still running: reports keep coming (one a second; a
  // loaded machine may stretch a slice, so only a few are required).
  EXPECT_FALSE(WaitForServiceWorkers(30000, true));
  EXPECT_GE(g_dwCheckPoint.load(), 2u * 3);
  EXPECT_EQ(ssStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(ssStatus.dwWaitHint, 3000u);
  // A worker that did not end keeps the trace library (and the locks) it may still use.
  ReleaseProcessLocks(false, false);
  DebugTrace(1, u"still traced after the clean-up");
  EXPECT_TRUE(Traced("still traced after the clean-up"));
  SetEvent(gate);
  EXPECT_TRUE(WaitForServiceWorkers(60000));
  CloseHandle(gate);
}

TEST_F(ControlTest, WorkersAreWaitedFor) {
  HANDLE h = CreateServiceWorker(WaitOnDone, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  CloseHandle(h);  // the caller's handle may go at once
  EXPECT_FALSE(WaitForServiceWorkers(10));
  SetEvent(done_);
  EXPECT_TRUE(WaitForServiceWorkers(60000));
  EXPECT_TRUE(WaitForServiceWorkers(0));  // nothing left
}

}  // namespace
}  // namespace orvik::test
