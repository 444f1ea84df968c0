// The filter driver (QxFilter.sys / QxXPFlt.sys, one code base): the control device
// "\\.\QXFILTER" and everything behind it — scan contexts with their settings, pattern loading
// through the engine driver (ZuviNt.sys), file, boot-sector and partition scans with the
// configured actions, notification packets on the channel's event, the folder search and the
// quarantine encryption. This header is what other parts of the driver build on (the real-time
// monitor): the real-time settings, the scan entry point, the packet queue and the monitor switch.
//
// Published state: the filter keeps a read-only text view of its state in the runtime folder,
// "<runtime>/qxfilter/state.txt" (rewritten through a temporary file at most every 200 ms after
// a change): its owner (process id, start time, boot) and whether the driver is loaded, driver
// and engine state, loaded patterns, each context's settings, the global real-time settings and
// counters. The last view written at unload says "driver=unloaded"; a view left by a killed
// process is told from a live one by its owner lines (state_view.h judges them for every
// reader). Nothing reads it back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/iot_protocol.h"
#include "engine.h"

namespace orvik::filter {

// Driver statuses of the filter (block word 0). The first five are the pattern check's codes,
// which the channel turns into its pattern-error codes.
inline constexpr LONG kStatusPatternCrc = -1;
inline constexpr LONG kStatusPatternNumber = -3;
inline constexpr LONG kStatusPatternRefused = -4;
inline constexpr LONG kStatusPatternOpen = -94;
inline constexpr LONG kStatusPatternMalformed = -96;
inline constexpr LONG kStatusNoPattern = -1000;       // no virus pattern in the engine folder
inline constexpr LONG kStatusNoMoreFiles = -1001;     // folder search: nothing (more) found
inline constexpr LONG kStatusBusy = -1004;            // initialisation while initialised
inline constexpr LONG kStatusNotEncrypted = -1010;    // IsFileEncrypted: plain file
inline constexpr LONG kStatusBadContext = -1011;      // unknown scan context or search handle
inline constexpr LONG kStatusBadRequest = -1012;      // malformed request (sizes, pointers)
inline constexpr LONG kStatusNotInitialized = -1013;  // request before initialisation
inline constexpr LONG kStatusCannotRead = -1021;      // file, boot sector or partition unreadable
inline constexpr LONG kStatusCannotClean = -1022;     // boot sector not cleanable
inline constexpr LONG kStatusWriteFailed = -1023;     // encrypted form or cleaned sector not written

// The settings of one scan context (0: real time), as the setting requests left them.
struct ContextSettings {
  DWORD id = 0;
  IotDetectionCallback callback = nullptr;
  DWORD userValue = 0;
  // Context flags by function number (IOT_FN_SET_*_FLAG) and values (IOT_FN_SET_DECOMPRESS_LAYER,
  // _EXTRACT_FILE_SIZE_LIMIT, _OLE_EMBED_SCAN_LAYER, _EXTRACT_FILE_COUNT_LIMIT).
  std::vector<std::pair<DWORD, BYTE>> flags;
  std::vector<std::pair<DWORD, DWORD>> values;
  bool zipClean = false;
  std::u16string movePath, secondMovePath, backupPath, tempPath;
  std::u16string renameExtension = u".VIR", secondRenameExtension = u".VIR";
  // Per-type actions (IOT_SetMajorTypeAction): type name, first and second action.
  struct TypeAction {
    std::string type;
    LONG first, second;
  };
  std::vector<TypeAction> typeActions;
  std::shared_ptr<const std::vector<std::string>> excludedSpyware;

  bool Flag(DWORD fn) const;
  DWORD Value(DWORD fn, DWORD fallback = 0) const;
};

// The global settings the real-time monitor works by.
struct RealTimeSettings {
  bool monitorOn = false;
  DWORD filterFlags = 0;
  bool monitorNetworkFiles = false;
  std::u16string filterExtension;      // "*" or the extension text as sent
  std::u16string exceptionExtension;
  std::vector<std::u16string> exceptionFolders, exceptionFiles, forbiddenFolders;
  std::vector<DWORD> exceptionProcesses;
  std::u16string oppItem1, oppItem2, oppItem6;
  std::vector<std::u16string> oppItem3, oppItem4;
};

std::shared_ptr<const ContextSettings> ContextOf(DWORD id);  // null when unknown
RealTimeSettings GetRealTimeSettings();
// The scan engine (null before ZuviNt.sys was reached).
orvik::engine::Engine* GetEngine();

// What one scan did.
struct ScanOutcome {
  LONG result = 0;            // > 0 infected, 0 clean, < 0 minus the Win32 error of the read
  std::u16string virus;       // first detection
  LONG firstAction = 0, secondAction = 0;
  bool firstOk = false, secondOk = false;
  std::u16string newPath;     // where the file is now, when an action moved or renamed it
};

// The one entry point of a scan: scans the file (fd >= 0: that open file, read from its
// start and not closed; otherwise the file is opened by its path) with the settings of
// context (0: real time), carries out the context's actions on windowsPath (action -1: the
// configured ones, else that action code first), queues the notification packet with the
// outcome and signals the notification event. IOT_ScanFile and the real-time monitor both
// come here. With the context's decompression layer above 0 the file's compressed layers are
// scanned too (limits: the context's extract count and size limits): every inner detection is
// a packet with the innermost name, the containers outermost first and the depth, followed by a
// summary packet (depth -1) for the file on disk, on which the actions are carried out; a limit,
// a damaged archive or an encrypted entry is a kind-2 packet with a negative result (the Win32
// error) and the reason as its second further text. reportClean false leaves out the packet of
// a clean file (the real-time queue is full: such reports may be dropped).
ScanOutcome ScanFile(DWORD context, int fd, const std::u16string& windowsPath, LONG action = -1,
                     bool reportClean = true);

// A file-kind packet (kind 0 or 2) of the channel's notification protocol.
struct FilePacket {
  DWORD kind = IOT_KIND_FILE;
  DWORD context = 0;
  LONG result = 0;
  std::u16string file, virus, extra;
  std::vector<std::u16string> containers;  // [0] the file on disk
  LONG depth = 0;                           // > 0 inside that many containers, < 0 summary
  LONG firstAction = 0, secondAction = 0;
  bool firstOk = false, secondOk = false;
  DWORD actionInfo = 0;
  std::u16string moreText[IOT_MORE_TEXT_SLOTS];
};
// Queues the packet (texts cut so it fits the 6944-byte fetch buffer) with the context's
// callback and user value. SignalNotification then signals the channel's notification event
// unless the channel is still draining since the last signal (it drains the whole queue on one
// signal and fetches once more before it waits, so packets queued meanwhile are fetched
// anyway). Call it before answering the request (or finishing the event) that produced them.
void QueuePacket(const FilePacket& packet);
void SignalNotification();

// The real-time monitor: called with true on IOT_StartMonitor and false on IOT_StopMonitor and
// at shut-down; its answer is recorded as the monitor state. Without a handler the state is
// recorded as asked.
void SetMonitorHandler(std::function<bool(bool start)> handler);

}  // namespace orvik::filter
