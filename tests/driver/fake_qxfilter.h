// A fake of the filter driver's control device for the channel's tests and benchmark: it
// registers "\\.\QXFILTER" in this process's kernel, records every request (code, block,
// and the strings and records behind the block's pointers), answers as a test scripts, can
// hold requests pending, and serves notification packets on the channel's event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/iot_protocol.h"
#include "win32/ddk.h"
#include "win32/windows.h"

namespace orvik::test {

// One request as the driver saw it.
struct FakeCall {
  DWORD code = 0;
  DWORD function = 0;
  DWORD cbIn = 0;
  DWORD cbOut = 0;
  bool nullIn = true;
  bool nullOut = true;
  bool hasBlock = false;         // the input is an IotRequestBlock (copied into block)
  IotRequestBlock block{};
  bool hasInit = false;          // the initialisation block (copied into init)
  IotInitBlock init{};
  std::vector<BYTE> input;       // the raw input bytes
  // Texts and records behind the block's words 24 and 28, for the requests that carry them.
  bool has24 = false, has28 = false;
  std::u16string text24, text28;  // wide strings (a name list: every name with its NUL)
  std::string narrow24;           // the virus name of the virus-type query
  TypeActionRecord action24{};    // the type-action record
  DWORD threadId = 0;

  // The input seen as a text (family of texts, IsFileEncrypted) without its terminator.
  std::u16string InputText() const;
  // The raw input seen as UTF-16 units (packed path lists), all of them.
  std::u16string InputUnits() const;
};

// What a responder sees and may change.
struct FakeRequest {
  DWORD function;
  void* in;
  DWORD cbIn;
  void* out;
  DWORD cbOut;
  ULONG_PTR information = 0;     // bytes reported as returned
  IotRequestBlock* Block() const {
    return cbOut >= sizeof(IotRequestBlock) ? static_cast<IotRequestBlock*>(out) : nullptr;
  }
};

class FakeQxFilter {
 public:
  // Returns the status the request completes with (the block's words are the responder's).
  using Responder = std::function<NTSTATUS(FakeRequest&)>;
  // Writes the next packet into the fetch buffer; false when there is none.
  using PacketSource = std::function<bool(BYTE* out, DWORD cbOut)>;

  static FakeQxFilter& Instance();

  // Creates the driver and its device once per process; true when "\\.\QXFILTER" exists.
  bool Install();
  // Forgets calls, scripts, held requests and packets; defaults answer again.
  void Reset();
  // One open at a time (the default, as Reset leaves it), or any number (the channel and the
  // outbreak-prevention library side by side, as the real filter allows).
  void SetExclusive(bool exclusive);

  // ---- Scripts
  void On(DWORD function, Responder responder);
  // Every block request of the function answers this status word.
  void SetStatus(DWORD function, LONG status);
  void SetInitStatus(LONG status) { SetStatus(IOT_FN_INITIALIZE, status); }
  // Fails the device call itself (DeviceIoControl reports the status's Win32 error).
  void FailCall(DWORD function, NTSTATUS status);
  // The path the pattern-file query writes.
  void SetPatternPath(const std::u16string& path);
  // Requests of the function stay pending until Release (or the handle's close cancels them).
  void Hold(DWORD function);
  // Completes the held requests of the function with their normal answers; returns how many.
  int Release(DWORD function);
  int HeldCount(DWORD function);

  // ---- Recording
  void SetRecording(bool on);
  std::vector<FakeCall> Calls();
  std::vector<FakeCall> CallsOf(DWORD function);
  size_t CountOf(DWORD function);
  void ClearCalls();

  // ---- Notifications
  void QueuePacket(std::vector<BYTE> packet);
  size_t QueuedPackets();
  void SetPacketSource(PacketSource source);
  // Signals the notification event the channel handed over at initialisation.
  bool Notify();
  bool SignalDriveChange();
  // True while the driver holds the channel's two events (between initialise and shut-down).
  bool HasEvents();
  // Fetches served with a packet.
  uint64_t PacketsServed();

  // Dispatch entry (public for the driver object's routine table).
  NTSTATUS Dispatch(PIRP irp);
  NTSTATUS OpenOrClose(PIRP irp);
  void Cancel(PIRP irp);

 private:
  FakeQxFilter() = default;
  // What a request of one function is answered with, taken under one lock.
  struct Script {
    Responder responder;
    LONG status = 0;
    PacketSource source;
  };
  Script ScriptForLocked(DWORD function);
  NTSTATUS Answer(DWORD function, FakeRequest& req, const Script& script);
  void Record(DWORD code, IO_STACK_LOCATION* st, PIRP irp);
  void DropEvents();

  std::mutex mu_;
  bool exclusive_ = true;
  int opens_ = 0;
  bool installed_ = false;
  bool recording_ = true;
  std::vector<FakeCall> calls_;
  std::vector<std::pair<DWORD, Responder>> responders_;
  std::vector<std::pair<DWORD, LONG>> statuses_;
  std::vector<std::pair<DWORD, NTSTATUS>> failures_;
  std::vector<DWORD> held_functions_;
  std::vector<PIRP> held_;
  std::u16string pattern_path_;
  std::vector<std::vector<BYTE>> packets_;
  size_t next_packet_ = 0;
  PacketSource source_;
  PRKEVENT notify_ = nullptr;
  PRKEVENT drive_change_ = nullptr;
  DWORD next_context_ = 0x7001;
  std::atomic<uint64_t> served_{0};
};

// Builds a notification packet: the record's fields, then texts appended to the string area
// with their offsets (in UTF-16 units) written into the record's fields.
class PacketBuilder {
 public:
  PacketBuilder();
  DetectionRecord& record();
  // Appends a text; returns its offset. The first text (offset 0) is the file name.
  UINT_PTR AddText(const std::u16string& text);
  PacketBuilder& File(const std::u16string& name);
  PacketBuilder& Virus(const std::u16string& name);
  PacketBuilder& Extra(const std::u16string& name);
  PacketBuilder& Container(int index, const std::u16string& name);
  PacketBuilder& MoreText(int index, const std::u16string& text);
  PacketBuilder& Kind(DWORD kind);
  PacketBuilder& Result(LONG result);
  PacketBuilder& Context(DWORD context);
  PacketBuilder& Depth(LONG depth);
  PacketBuilder& Callback(IotDetectionCallback callback, DWORD userValue);
  PacketBuilder& Sequence(DWORD value);  // in dwActionInfo
  std::vector<BYTE> Build() const;

 private:
  std::vector<BYTE> head_;
  std::u16string strings_;
};

}  // namespace orvik::test
