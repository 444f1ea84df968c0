/*
 * Installs two driver images as kernel-driver services and starts them, then stops them in the
 * reverse order. The images are copied into the host folder first, because the service path names
 * that same folder in its Windows form. Stopping does not delete the services, so a start that
 * finds one registered opens it instead.
 */
#include "stand_in_drivers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "orvik_test.h"
#include "win32/windows.h"

void StartStandInDrivers(const std::string& hostFolder, const std::u16string& windowsFolder) {
  namespace fs = std::filesystem;
  fs::create_directories(hostFolder);
  for (const char* image : {"ZuviNt.sys", "QxXPFlt.sys"})
    fs::copy_file(orvik::test::BuildOut() + "/" + image, hostFolder + "/" + image, fs::copy_options::overwrite_existing);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  // A failed ASSERT returns from this function only, so the calling test goes on unless it checks
  // for a fatal failure.
  ASSERT_NE(scm, nullptr);
  for (auto [name, image] : {std::pair{u"ZuviNt", u"ZuviNt.sys"}, std::pair{u"QxFilter", u"QxXPFlt.sys"}}) {
    const std::u16string path = windowsFolder + image;
    SC_HANDLE svc = CreateServiceW(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!svc) svc = OpenServiceW(scm, name, SERVICE_ALL_ACCESS);
    ASSERT_NE(svc, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) << GetLastError();
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
}

bool StopStandInDrivers() {
  bool stopped = true;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  for (const char16_t* name : {u"QxFilter", u"ZuviNt"}) {
    SC_HANDLE svc = OpenServiceW(scm, name, SERVICE_ALL_ACCESS);
    SERVICE_STATUS st{};
    // ControlService stands left of && so that the engine is still told to stop after the filter
    // has failed.
    stopped = ControlService(svc, SERVICE_CONTROL_STOP, &st) && stopped;
    // At most 3000 sleeps of 10 ms, about 30 seconds for each driver.
    for (int i = 0; i < 3000 && QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_STOPPED; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopped = stopped && st.dwCurrentState == SERVICE_STOPPED;
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  return stopped;
}
