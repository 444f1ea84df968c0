/*
 * Plays the filter driver inside the test process: it creates the device, records the control
 * requests that reach it and completes them with scripted or built-in answers. Dispatch reads the
 * script under mu_, records the request, then fails it, holds it or passes it to Answer. Held
 * requests wait for Release, Cancel or Reset. Responders run and requests complete with mu_
 * released, because the mutex is not recursive and Answer takes it again. PacketBuilder lays out
 * the notification packets that a fetch hands out.
 */
#include "fake_qxfilter.h"

#include <algorithm>
#include <cstring>

namespace orvik::test {
namespace {

constexpr WCHAR kDeviceName[] = u"\\Device\\QXFILTER";
constexpr WCHAR kLinkName[] = u"\\DosDevices\\QXFILTER";
constexpr DWORD kDriverContextId = 0x5A5A0001u;
constexpr BYTE kDriverByte = 0x2A;

// Tells Record when pData1 may be read as a NUL-ended wide string. A function listed here without
// such a string would send WideAt through foreign memory.
bool Wide24(DWORD fn) {
  return fn == IOT_FN_SET_MOVE_PATH || fn == IOT_FN_SET_SECOND_MOVE_PATH || fn == IOT_FN_SET_BACKUP_PATH ||
         fn == IOT_FN_ENCRYPT_FILE;
}
// The same rule for pData2. The two lists overlap: a move path request carries a string in both
// fields.
bool Wide28(DWORD fn) {
  switch (fn) {
    case IOT_FN_SET_MOVE_PATH:
    case IOT_FN_SET_SECOND_MOVE_PATH:
    case IOT_FN_SET_BACKUP_PATH:
    case IOT_FN_SET_TEMP_PATH:
    case IOT_FN_SET_RENAME_EXTENSION:
    case IOT_FN_SET_SECOND_RENAME_EXTENSION:
    case IOT_FN_SCAN_FILE:
    case IOT_FN_LOAD_SPECIFIC_PATTERN:
    case IOT_FN_FIND_FIRST_FILE:
    case IOT_FN_ENCRYPT_FILE:
      return true;
    default:
      return false;
  }
}

// A null pointer reads as an empty string, so the recorded text alone does not tell the two apart.
std::u16string WideAt(const void* p) {
  return p ? std::u16string(static_cast<const WCHAR*>(p)) : std::u16string();
}

// A name list: names with their NULs up to the empty name that ends it.
std::u16string MultiAt(const void* p) {
  std::u16string out;
  if (!p) return out;
  // The names A and B come out as four units, A NUL B NUL; the empty name at the end is not
  // copied.
  for (const WCHAR* s = static_cast<const WCHAR*>(p); *s; s += std::char_traits<WCHAR>::length(s) + 1) {
    out.append(s);
    out.push_back(0);
  }
  return out;
}

void CancelRoutine(PDEVICE_OBJECT, PIRP irp) { FakeQxFilter::Instance().Cancel(irp); }

NTSTATUS DispatchIoctl(PDEVICE_OBJECT, PIRP irp) { return FakeQxFilter::Instance().Dispatch(irp); }
NTSTATUS DispatchOpen(PDEVICE_OBJECT, PIRP irp) { return FakeQxFilter::Instance().OpenOrClose(irp); }

NTSTATUS DriverInit(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING device, link;
  RtlInitUnicodeString(&device, kDeviceName);
  RtlInitUnicodeString(&link, kLinkName);
  PDEVICE_OBJECT obj = nullptr;
  // Not exclusive to the kernel: the fake decides (SetExclusive) in its create routine.
  NTSTATUS s = IoCreateDevice(driver, 0, &device, 0xA028, 0, FALSE, &obj);
  if (!NT_SUCCESS(s)) return s;
  s = IoCreateSymbolicLink(&link, &device);
  if (!NT_SUCCESS(s)) {
    // A failed link takes the device down again, so a failed start leaves no device behind.
    IoDeleteDevice(obj);
    return s;
  }
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchIoctl;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpen;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpen;
  return STATUS_SUCCESS;
}

// The status block must be filled first: after IoCompleteRequest the IRP no longer belongs to the
// driver and must not be touched.
void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

// Stops at the first NUL, or returns everything if there is none. Eight bytes holding a, b, NUL, c
// give "ab" here, while InputUnits returns all four units. An odd last byte is dropped.
std::u16string FakeCall::InputText() const {
  std::u16string s(input.size() / 2, u'\0');
  std::memcpy(s.data(), input.data(), s.size() * 2);
  size_t end = s.find(u'\0');
  return end == std::u16string::npos ? s : s.substr(0, end);
}

std::u16string FakeCall::InputUnits() const {
  std::u16string s(input.size() / 2, u'\0');
  std::memcpy(s.data(), input.data(), s.size() * 2);
  return s;
}

FakeQxFilter& FakeQxFilter::Instance() {
  // The object is never deleted, so a driver routine that runs late in process exit still finds
  // it.
  static FakeQxFilter* fake = new FakeQxFilter;
  return *fake;
}

bool FakeQxFilter::Install() {
  std::lock_guard<std::mutex> lock(mu_);
  // Later calls return at once, so each fixture may call this. A failed attempt leaves installed_
  // false and the next call tries again.
  if (installed_) return true;
  PDRIVER_OBJECT driver = nullptr;
  installed_ = NT_SUCCESS(OrvikCreateDriver(u"FakeQxFilter", DriverInit, &driver));
  return installed_;
}

NTSTATUS FakeQxFilter::OpenOrClose(PIRP irp) {
  NTSTATUS status = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) {
      // A refused open is not counted. While exclusive, the first open takes opens_ from 0 to 1, a
      // second is denied and leaves it at 1, and the close brings it back to 0.
      if (exclusive_ && opens_ > 0) status = STATUS_ACCESS_DENIED;
      else ++opens_;
    } else if (opens_ > 0) {
      --opens_;
    }
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void FakeQxFilter::SetExclusive(bool exclusive) {
  std::lock_guard<std::mutex> lock(mu_);
  exclusive_ = exclusive;
}

// Returns the scripts, records, queue and counters to their start values. The open count and the
// referenced events stay as they are, since they follow the channel and not the test's script.
void FakeQxFilter::Reset() {
  std::vector<PIRP> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    exclusive_ = true;
    calls_.clear();
    responders_.clear();
    statuses_.clear();
    failures_.clear();
    held_functions_.clear();
    held.swap(held_);
    pattern_path_.clear();
    packets_.clear();
    next_packet_ = 0;
    source_ = nullptr;
    recording_ = true;
    // The first context after a reset is again 0x7001, the value the channel fixture expects as
    // its default context.
    next_context_ = 0x7001;
    served_.store(0);
  }
  // Whoever takes the cancel routine off an IRP is the one to complete it, which keeps a reset
  // that meets a cancel from completing the same IRP twice.
  for (PIRP irp : held)
    if (IoSetCancelRoutine(irp, nullptr)) Complete(irp, STATUS_CANCELLED, 0);
}

// Entries are appended and the last one for a function wins, so a test can replace a responder by
// calling this again.
void FakeQxFilter::On(DWORD function, Responder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  responders_.emplace_back(function, std::move(responder));
}

// Sets the lStatus that the built-in answer writes into the reply; the request itself still
// completes with success. A responder for the same function takes over completely and this value
// is then unused.
void FakeQxFilter::SetStatus(DWORD function, LONG status) {
  std::lock_guard<std::mutex> lock(mu_);
  statuses_.emplace_back(function, status);
}

// Fails the request itself, before any hold or responder is considered. As the last entry wins,
// adding a success status later lets the function work again.
void FakeQxFilter::FailCall(DWORD function, NTSTATUS status) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.emplace_back(function, status);
}

void FakeQxFilter::SetPatternPath(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  pattern_path_ = path;
}

void FakeQxFilter::Hold(DWORD function) {
  std::lock_guard<std::mutex> lock(mu_);
  held_functions_.push_back(function);
}

// Ends the hold first, so that new requests pass straight through, then answers the waiting ones.
// The result counts the requests completed here and leaves out those that a cancel took.
int FakeQxFilter::Release(DWORD function) {
  std::vector<PIRP> mine;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_functions_.erase(std::remove(held_functions_.begin(), held_functions_.end(), function),
                          held_functions_.end());
    for (auto it = held_.begin(); it != held_.end();) {
      DWORD fn = IotFunctionOfCode(IoGetCurrentIrpStackLocation(*it)->Parameters.DeviceIoControl.IoControlCode);
      if (fn == function) {
        mine.push_back(*it);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  int n = 0;
  for (PIRP irp : mine) {
    if (!IoSetCancelRoutine(irp, nullptr)) continue;  // being cancelled: the cancel completes it
    IO_STACK_LOCATION* st = IoGetCurrentIrpStackLocation(irp);
    FakeRequest req{function, st->Parameters.DeviceIoControl.Type3InputBuffer,
                    st->Parameters.DeviceIoControl.InputBufferLength, irp->UserBuffer,
                    st->Parameters.DeviceIoControl.OutputBufferLength};
    Script script;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The script is looked up now and not when the request arrived, so a responder or status set
      // during the hold still applies.
      script = ScriptForLocked(function);
    }
    NTSTATUS s = Answer(function, req, script);
    Complete(irp, s, req.information);
    ++n;
  }
  return n;
}

int FakeQxFilter::HeldCount(DWORD function) {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (PIRP irp : held_)
    if (IotFunctionOfCode(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) == function)
      ++n;
  return n;
}

// Runs as the IRP's cancel routine, which makes it the owner of the completion. The erase finds
// nothing if Release or Reset has already taken the IRP off the list.
void FakeQxFilter::Cancel(PIRP irp) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase(std::remove(held_.begin(), held_.end(), irp), held_.end());
  }
  Complete(irp, STATUS_CANCELLED, 0);
}

void FakeQxFilter::SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  recording_ = on;
}

// Returns a copy, so the caller can walk it without the lock while further requests are recorded.
std::vector<FakeCall> FakeQxFilter::Calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<FakeCall> FakeQxFilter::CallsOf(DWORD function) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FakeCall> out;
  for (const FakeCall& c : calls_)
    if (c.function == function) out.push_back(c);
  return out;
}

size_t FakeQxFilter::CountOf(DWORD function) {
  std::lock_guard<std::mutex> lock(mu_);
  return size_t(std::count_if(calls_.begin(), calls_.end(), [&](const FakeCall& c) { return c.function == function; }));
}

void FakeQxFilter::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

void FakeQxFilter::QueuePacket(std::vector<BYTE> packet) {
  std::lock_guard<std::mutex> lock(mu_);
  packets_.push_back(std::move(packet));
}

size_t FakeQxFilter::QueuedPackets() {
  std::lock_guard<std::mutex> lock(mu_);
  // Served packets keep their place in the vector and only the index moves on: three queued and
  // one fetched leaves 2.
  return packets_.size() - next_packet_;
}

// While a source is set, fetches ask it alone and the queue stands still; an empty source brings
// the queue back.
void FakeQxFilter::SetPacketSource(PacketSource source) {
  std::lock_guard<std::mutex> lock(mu_);
  source_ = std::move(source);
}

bool FakeQxFilter::Notify() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!notify_) return false;
  // Signalled under mu_, so that DropEvents cannot give up the reference between the null check
  // and this call.
  KeSetEvent(notify_, 0, FALSE);
  return true;
}

bool FakeQxFilter::SignalDriveChange() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!drive_change_) return false;
  KeSetEvent(drive_change_, 0, FALSE);
  return true;
}

bool FakeQxFilter::HasEvents() {
  std::lock_guard<std::mutex> lock(mu_);
  // One pointer is enough to test, because both events are stored together and cleared together.
  return notify_ != nullptr;
}

uint64_t FakeQxFilter::PacketsServed() { return served_.load(); }

void FakeQxFilter::DropEvents() {
  PRKEVENT a, b;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the pointers out under the lock makes each reference drop exactly once, even if two
    // callers arrive together.
    a = notify_;
    b = drive_change_;
    notify_ = drive_change_ = nullptr;
  }
  if (a) ObDereferenceObject(a);
  if (b) ObDereferenceObject(b);
}

// Called before the request is answered, so the copies show the input as it was sent even if the
// reply goes into the same buffer.
void FakeQxFilter::Record(DWORD code, IO_STACK_LOCATION* st, PIRP irp) {
  FakeCall c;
  c.code = code;
  c.function = IotFunctionOfCode(code);
  c.cbIn = st->Parameters.DeviceIoControl.InputBufferLength;
  c.cbOut = st->Parameters.DeviceIoControl.OutputBufferLength;
  const BYTE* in = static_cast<const BYTE*>(st->Parameters.DeviceIoControl.Type3InputBuffer);
  c.nullIn = in == nullptr;
  c.nullOut = irp->UserBuffer == nullptr;
  c.threadId = irp->ThreadId;
  if (in && c.cbIn) c.input.assign(in, in + c.cbIn);
  if (c.function == IOT_FN_INITIALIZE && in && c.cbIn >= sizeof(IotInitBlock)) {
    c.hasInit = true;
    std::memcpy(&c.init, in, sizeof c.init);
    c.has24 = c.has28 = true;
    c.text24 = WideAt(c.init.pszShortFolder);
    c.text28 = WideAt(c.init.pszFolder);
  } else if (!IotIsRawInputRequest(c.function) && in && c.cbIn == sizeof(IotRequestBlock)) {
    c.hasBlock = true;
    // The copied block still holds the caller's pointers, which may be dead by the time a test
    // looks at them. The texts behind them are therefore copied below.
    std::memcpy(&c.block, in, sizeof c.block);
    if (Wide24(c.function)) {
      c.has24 = true;
      c.text24 = WideAt(c.block.pData1);
    }
    if (Wide28(c.function)) {
      c.has28 = true;
      c.text28 = WideAt(c.block.pData2);
    }
    if (c.function == IOT_FN_SET_EXCEPTION_SPYWARE_NAME_LIST) {
      // Here a null list leaves has28 false, whereas the functions of Wide28 set it even for a
      // null pointer.
      c.has28 = c.block.pData2 != nullptr;
      c.text28 = MultiAt(c.block.pData2);
    }
    if (c.function == IOT_FN_GET_VIRUS_TYPE_INFO && c.block.pData1) {
      c.has24 = true;
      c.narrow24 = static_cast<const char*>(c.block.pData1);
    }
    if (c.function == IOT_FN_SET_MAJOR_TYPE_ACTION && c.block.pData1) {
      c.has24 = true;
      std::memcpy(&c.action24, c.block.pData1, sizeof c.action24);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(c));
}

// The caller must hold mu_. The script is returned by value, so it stays usable after the lock is
// released and while another thread changes the lists.
FakeQxFilter::Script FakeQxFilter::ScriptForLocked(DWORD fn) {
  Script script;
  for (auto& [f, r] : responders_)
    if (f == fn) script.responder = r;
  for (auto& [f, st] : statuses_)
    if (f == fn) script.status = st;
  if (fn == IOT_FN_FETCH_NOTIFICATION) script.source = source_;
  return script;
}

NTSTATUS FakeQxFilter::Answer(DWORD fn, FakeRequest& req, const Script& script) {
  // A responder decides everything, including the lStatus in the reply and the number of bytes
  // reported.
  if (script.responder) return script.responder(req);
  LONG status = script.status;

  switch (fn) {
    case IOT_FN_INITIALIZE: {
      if (!req.in || req.cbIn < sizeof(IotInitBlock) || req.cbOut < sizeof(IotInitBlock)) return STATUS_INVALID_PARAMETER;
      auto* b = static_cast<IotInitBlock*>(req.out);
      // The events of an earlier initialisation go first, even if this one is scripted to be
      // refused.
      DropEvents();
      if (status == 0) {
        PVOID a = nullptr, d = nullptr;
        // The handles become referenced event objects, which stay valid until DropEvents even if
        // the caller closes the handles. It is both or neither: if the second lookup fails, the
        // first reference is given back and the reply says -1000.
        if (NT_SUCCESS(ObReferenceObjectByHandle(b->hNotifyEvent, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                                 &a, nullptr)) &&
            NT_SUCCESS(ObReferenceObjectByHandle(b->hDriveChangeEvent, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                 UserMode, &d, nullptr))) {
          std::lock_guard<std::mutex> lock(mu_);
          notify_ = static_cast<PRKEVENT>(a);
          drive_change_ = static_cast<PRKEVENT>(d);
        } else {
          if (a) ObDereferenceObject(a);
          status = -1000;
        }
      }
      b->lStatus = status;
      if (status == 0) {
        b->dwDriverContext = kDriverContextId;
        b->bDriverByte = kDriverByte;
      }
      // Reported on refusal too, so that the caller receives the lStatus that tells it why.
      req.information = sizeof(IotInitBlock);
      return STATUS_SUCCESS;
    }
    case IOT_FN_DEINITIALIZE:
      // From here on Notify and SignalDriveChange return false.
      DropEvents();
      if (IotRequestBlock* b = req.Block()) b->lStatus = 0;
      return STATUS_SUCCESS;
    case IOT_FN_GET_PATTERN_FILE_NAME: {
      std::u16string path;
      {
        std::lock_guard<std::mutex> lock(mu_);
        path = pattern_path_;
      }
      DWORD cch = req.cbOut / sizeof(WCHAR);
      if (!req.out || !cch) return STATUS_BUFFER_TOO_SMALL;
      // One unit is kept for the NUL. A buffer of 520 bytes has room for 260 units, so a longer
      // path is cut to 259.
      size_t n = std::min<size_t>(path.size(), cch - 1);
      std::memcpy(req.out, path.data(), n * sizeof(WCHAR));
      static_cast<WCHAR*>(req.out)[n] = 0;
      req.information = (n + 1) * sizeof(WCHAR);
      return STATUS_SUCCESS;
    }
    case IOT_FN_FETCH_NOTIFICATION: {
      if (!req.out || req.cbOut < sizeof(NotificationPacket)) return STATUS_BUFFER_TOO_SMALL;
      bool have = false;
      if (script.source) {
        // Runs without mu_, so a source may itself call the fake's methods.
        have = script.source(static_cast<BYTE*>(req.out), req.cbOut);
      } else {
        std::vector<BYTE> packet;
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (next_packet_ < packets_.size()) {
            packet = std::move(packets_[next_packet_++]);
            have = true;
          }
        }
        // A packet longer than the buffer is cut; after a shorter one the rest of the buffer keeps
        // its old bytes.
        if (have) std::memcpy(req.out, packet.data(), std::min<size_t>(packet.size(), req.cbOut));
      }
      if (have)
        served_.fetch_add(1, std::memory_order_relaxed);
      else
        static_cast<NotificationPacket*>(req.out)->lStatus = 1;
      // The full buffer is reported even with nothing to deliver; an lStatus of 1 then tells the
      // caller that there is no packet.
      req.information = req.cbOut;
      return STATUS_SUCCESS;
    }
    case IOT_FN_INIT_MANUAL_SCAN_CONTEXT: {
      IotRequestBlock* b = req.Block();
      if (!b) return STATUS_INVALID_PARAMETER;
      b->lStatus = status;
      if (status == 0) {
        std::lock_guard<std::mutex> lock(mu_);
        // The number moves on only when a context is really given out: 0x7001, then 0x7002.
        b->hContext = next_context_++;
      }
      req.information = sizeof *b;
      return STATUS_SUCCESS;
    }
    case IOT_FN_IS_FILE_ENCRYPTED: {
      if (!req.out || req.cbOut < sizeof(IotEncryptionReply)) return STATUS_BUFFER_TOO_SMALL;
      auto* r = static_cast<IotEncryptionReply*>(req.out);
      std::memset(r->abInfo, 0xE5, sizeof r->abInfo);
      r->lStatus = status;
      req.information = sizeof *r;
      return STATUS_SUCCESS;
    }
    // Functions without a case of their own get the scripted status in their block. If there is no
    // block, they succeed without one.
    default:
      if (IotRequestBlock* b = req.Block()) {
        b->lStatus = status;
        req.information = sizeof *b;
      }
      return STATUS_SUCCESS;
  }
}

NTSTATUS FakeQxFilter::Dispatch(PIRP irp) {
  IO_STACK_LOCATION* st = IoGetCurrentIrpStackLocation(irp);
  DWORD code = st->Parameters.DeviceIoControl.IoControlCode;
  DWORD fn = IotFunctionOfCode(code);
  bool record, hold = false;
  NTSTATUS failure = STATUS_SUCCESS;
  Script script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    record = recording_;
    for (auto& [f, s] : failures_)
      if (f == fn) failure = s;
    hold = std::find(held_functions_.begin(), held_functions_.end(), fn) != held_functions_.end();
    if (!hold) script = ScriptForLocked(fn);
  }
  // Comes before the failure and hold checks, so failed and held requests show up in Calls as
  // well.
  if (record) Record(code, st, irp);
  if (!NT_SUCCESS(failure)) {
    Complete(irp, failure, 0);
    return failure;
  }
  if (hold) {
    // Must precede the push into held_, because from then on another thread can release and
    // complete the IRP.
    IoMarkIrpPending(irp);
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_.push_back(irp);
    }
    IoSetCancelRoutine(irp, CancelRoutine);
    // A cancel that came before the routine was set found nothing to call, so the flag is checked
    // again here. If the routine can still be taken off, this thread completes the IRP; otherwise
    // the cancel routine does.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        held_.erase(std::remove(held_.begin(), held_.end(), irp), held_.end());
      }
      Complete(irp, STATUS_CANCELLED, 0);
    }
    return STATUS_PENDING;
  }
  FakeRequest req{fn, st->Parameters.DeviceIoControl.Type3InputBuffer, st->Parameters.DeviceIoControl.InputBufferLength,
                  irp->UserBuffer, st->Parameters.DeviceIoControl.OutputBufferLength};
  NTSTATUS s = Answer(fn, req, script);
  Complete(irp, s, req.information);
  // Returns the local copy, since the IRP may already be freed.
  return s;
}

// ---- PacketBuilder ---------------------------------------------------------------------
PacketBuilder::PacketBuilder() : head_(sizeof(NotificationPacket), 0) {}

// Points into head_, which keeps its size after construction, so the reference stays valid while
// the builder lives.
DetectionRecord& PacketBuilder::record() {
  return reinterpret_cast<NotificationPacket*>(head_.data())->Record;
}

// The offset counts WCHARs, not bytes. After an empty first text at 0, "Eicar" gets 1 and the next
// text gets 7.
UINT_PTR PacketBuilder::AddText(const std::u16string& text) {
  UINT_PTR offset = strings_.size();
  strings_.append(text);
  strings_.push_back(0);
  return offset;
}

PacketBuilder& PacketBuilder::File(const std::u16string& name) {
  // The file name must sit at offset 0, so this works only as the first text; after another text
  // has been added the call changes nothing.
  if (strings_.empty()) AddText(name);
  return *this;
}
PacketBuilder& PacketBuilder::Virus(const std::u16string& name) {
  // Fills offset 0 with an empty file name when none was given, so that the virus name does not
  // land in the file name's place.
  if (strings_.empty()) AddText(u"");
  record().pszVirusName = IotOffsetField(AddText(name));
  return *this;
}
PacketBuilder& PacketBuilder::Extra(const std::u16string& name) {
  if (strings_.empty()) AddText(u"");
  record().pszVirusExtra = IotOffsetField(AddText(name));
  return *this;
}
// The index is used unchecked and must lie within the record's container array.
PacketBuilder& PacketBuilder::Container(int index, const std::u16string& name) {
  if (strings_.empty()) AddText(u"");
  record().apszContainer[index] = IotOffsetField(AddText(name));
  return *this;
}
PacketBuilder& PacketBuilder::MoreText(int index, const std::u16string& text) {
  if (strings_.empty()) AddText(u"");
  record().apszMoreText[index] = IotOffsetField(AddText(text));
  return *this;
}
PacketBuilder& PacketBuilder::Kind(DWORD kind) {
  record().dwKind = kind;
  return *this;
}
PacketBuilder& PacketBuilder::Result(LONG result) {
  record().nResult = result;
  return *this;
}
PacketBuilder& PacketBuilder::Context(DWORD context) {
  record().hContext = context;
  return *this;
}
PacketBuilder& PacketBuilder::Depth(LONG depth) {
  record().nContainerDepth = depth;
  return *this;
}
PacketBuilder& PacketBuilder::Callback(IotDetectionCallback callback, DWORD userValue) {
  record().pfnCallback = callback;
  record().pUserValue = userValue;
  return *this;
}
PacketBuilder& PacketBuilder::Sequence(DWORD value) {
  record().dwActionInfo = value;
  return *this;
}

// Works on a copy, so one builder can be changed and built again. The strings follow the fixed
// head directly: 12 units of text make cbPacket the head size plus 24.
std::vector<BYTE> PacketBuilder::Build() const {
  std::vector<BYTE> out(head_);
  size_t strBytes = strings_.size() * sizeof(WCHAR);
  out.resize(head_.size() + strBytes);
  if (strBytes) std::memcpy(out.data() + head_.size(), strings_.data(), strBytes);
  auto* p = reinterpret_cast<NotificationPacket*>(out.data());
  // Zero marks a real packet, as opposed to the 1 of an empty fetch.
  p->lStatus = 0;
  p->cbPacket = DWORD(out.size());
  return out;
}

}  // namespace orvik::test
