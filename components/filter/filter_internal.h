// State of the filter driver shared by its source files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "archive/archive.h"
#include "filter.h"
#include "win32/ddk.h"
#include "win32/windows.h"

namespace orvik::filter {

struct FindState {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW pending{};  // the entry found by the last call, not yet handed out
  bool hasPending = false;
};

struct Counters {
  std::atomic<uint64_t> filesScanned{0}, infected{0}, errors{0}, actionsFailed{0}, bootScans{0}, packetsQueued{0},
      packetsFetched{0}, requests{0};
  // Infected files found in a quarantine or backup folder and left alone (see ScanFile).
  std::atomic<uint64_t> keptLeftAlone{0};
};

// Packets waiting at which a lingering fetch stops waiting.
inline constexpr size_t kFetchBacklog = 64;

struct State {
  std::mutex mu;
  std::atomic<orvik::engine::Engine*> engine{nullptr};  // set at load, cleared at unload
  HANDLE engineDevice = INVALID_HANDLE_VALUE;
  bool initialized = false;
  DWORD driverContext = 0;
  PFILE_OBJECT sessionFile = nullptr;  // the open that initialised the session
  BYTE options = 0;
  std::u16string engineFolder;
  std::u16string patternPath;  // the pattern file the engine last opened (Windows path)
  std::string patternError;    // why it was refused (empty when it loaded)
  std::mutex eventMu;  // guards the two events (signalled on the scan path, apart from mu)
  PRKEVENT notify = nullptr;
  PRKEVENT driveChange = nullptr;
  // The session's driver context id while initialised, else 0 (read without mu by fetches
  // and the request path).
  std::atomic<DWORD> liveContext{0};
  std::map<DWORD, std::shared_ptr<const ContextSettings>> contexts;  // 0 is real time
  DWORD nextContext = 0x00010001;
  RealTimeSettings realTime;
  std::function<bool(bool)> monitorHandler;
  std::vector<BYTE> driveTable;
  std::map<DWORD, FindState> finds;
  DWORD nextFind = 0x00020001;
  std::mutex packetMu;
  std::deque<std::vector<BYTE>> packets;
  std::vector<std::vector<BYTE>> spareBuffers;  // fetched packets' buffers, for the next ones
  std::atomic<size_t> packetCount{0};  // packets.size(), readable without packetMu
  Counters counters;
  std::atomic<bool> viewDirty{true};
  // The channel found the queue empty since the last signal (it drains every packet on one
  // signal, so packets queued while it drains need none).
  std::atomic<bool> signalPending{false};
  // A fetch that found the queue empty waits a little for more (see Fetch): lingering is set
  // while it waits; a detection (urgentPackets), a backlog or the end of the session ends the
  // wait early through lingerMu/lingerCv.
  std::atomic<bool> lingering{false};
  std::atomic<uint32_t> urgentPackets{0};
  std::mutex lingerMu;
  std::condition_variable lingerCv;
  bool lingerWake = false;  // guarded by lingerMu
  std::atomic<uint64_t> driveGeneration{0};  // changes with the root's drive store
  std::atomic<uint64_t> settingsGeneration{1};  // moves with every MarkDirty (settings, patterns, session)
};
State& S();

// Packet buffers are kept for reuse (the scanning thread makes them, the channel's fetch thread
// is done with them): a packet then costs no allocation.
std::vector<BYTE> TakePacketBuffer();
void RecyclePacketBuffer(std::vector<BYTE> buffer);
// Ends the wait of a lingering fetch (after a detection was queued, at a backlog, at the end
// of the session).
void WakeLingeringFetch();
// Windows path to host path; the parent's resolution for a name that does not exist yet.
std::string HostPath(const std::u16string& windowsPath);
std::string Narrow(const std::u16string& s);  // UTF-8
std::u16string Wide(const std::string& s);     // from UTF-8
void MarkDirty();
inline uint64_t SettingsGeneration() { return S().settingsGeneration.load(std::memory_order_acquire); }
// Real-time monitoring (filter_monitor.cpp): the handler of IOT_StartMonitor/IOT_StopMonitor,
// the compressed-layer limits of a context, the monitor told of a pattern change (its cached
// verdicts and ignore marks go at once), and the mode in force for the state view.
void InstallMonitor();
void UninstallMonitor();  // at unload: the monitor stopped and freed
archive::Limits LimitsOf(const ContextSettings& c);
void MonitorPatternsChanged();
void MonitorDrivesChanged();  // a new drive table: a running monitor moves to its folders
std::string MonitorDescription();
// Host folders of the drives of a drive table that the monitor watches (present media).
std::vector<std::string> DriveFoldersOf(const std::vector<BYTE>& table);
// Outbreak prevention (filter_denywrite.cpp): the deny-write items (folders: item 3, file names:
// item 4) put in force after they or the drive table changed, lifted at unload; a line for the
// state view.
void DenyWriteItemsChanged();
void StopDenyWrite();
std::string DenyWriteDescription();
// How the running monitor marks its folders ("mount", or "folders (fell back from mount
// marks: <reason>)" where no bind mount could be made, ...): the view's "monitor_marks=".
std::string MonitorMarksDescription();
// A folder the settings name for infected files (quarantine, backup) is made one only its
// owner may enter, when the service owns it, no other user may write in it and it holds no
// folders (filter_scan.cpp).
void GuardKeptFolder(const std::u16string& folder);
// Win32 error of an errno.
DWORD Win32Error(int err);

// Handlers of the requests, by area; each returns the block status.
LONG HandleSetting(DWORD fn, void* in, ULONG cbIn, void* out, ULONG cbOut);
bool IsSettingFunction(DWORD fn);
LONG HandleTypeQuery(DWORD fn, IotRequestBlock* block);
LONG HandleBootScan(DWORD fn, IotRequestBlock* block);
LONG HandleFind(DWORD fn, IotRequestBlock* block);
LONG HandleEncrypt(IotRequestBlock* block);
LONG HandleIsEncrypted(const void* in, ULONG cbIn, IotEncryptionReply* reply);
// Loads a pattern file given by Windows path into the engine; the pattern status (0 on success).
LONG LoadPattern(const std::u16string& windowsPath);
// Queues a kind-1 packet for a boot-sector or partition scan.
void QueueBootPacket(DWORD context, LONG result, DWORD drive, const std::string& virus);

}  // namespace orvik::filter
