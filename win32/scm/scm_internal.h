// The service control manager's private parts: the runtime state of each service shared by
// every process of the root (a record file per service under the runtime folder, written
// under a lock), the status log, the control-socket protocol between controllers and the
// processes that run services (a service's dispatcher, or a process whose kernel hosts a
// driver), and the registry database helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/internal/handles.h"
#include "win32/internal/procinfo.h"
#include "win32/registry.h"
#include "win32/scm.h"
#include "win32/text.h"
#include "win32/types.h"

namespace w32::scm {

// Service names compare as Windows compares them: ordinal, ignoring case.
inline bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// ---- runtime state ----------------------------------------------------------------------

enum class Kind : uint32_t { None = 0, Kernel = 1, Process = 2 };

struct HandleRef {
  int32_t pid;
  uint32_t count;
  uint64_t start_time;
};

constexpr int kMaxRefs = 32;
constexpr int kSockChars = 108;

struct StateRec {
  uint32_t magic;
  uint32_t version;
  SERVICE_STATUS status;
  int32_t pid;          // the process that runs the service (service process, or kernel host)
  uint32_t kind;        // Kind
  uint64_t start_time;  // of that process, to tell a reused pid
  uint32_t dispatcher;  // 1 once the service process's dispatcher connected in this run
  uint32_t seq;         // status reports so far in this run
  uint32_t ever_started;
  uint32_t pad;         // check of the record (see state.cpp)
  char control[kSockChars];  // control socket of that process
  HandleRef refs[kMaxRefs];  // open service handles per process
};

// Exclusive lock on one service's state across processes (flock).
class StateLock {
 public:
  explicit StateLock(const std::u16string& name);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

std::string ScmDir();                       // <runtime>/scm, created on demand
std::string FileKey(const std::u16string& name);  // lower-case UTF-8 file stem
std::string StatePath(const std::u16string& name);
std::string StatusLogPath(const std::u16string& name);
std::string ServiceSocketPath(const std::u16string& name);
std::string ServiceOutputPath(const std::u16string& name);
std::string KernelSocketPath(int pid);

// Reads the record (a blank STOPPED record when none exists). Caller holds the lock to write.
StateRec ReadState(const std::u16string& name);
bool WriteState(const std::u16string& name, const StateRec& rec);
void RemoveState(const std::u16string& name);
// Appends one line for the status report to the status log (with the time; bounded, one
// older file kept).
void AppendStatusLog(const std::u16string& name, const StateRec& rec);

using w32::ProcessStartTime;  // win32/internal/procinfo.h
bool ProcessAlive(int pid, uint64_t start_time);

// The service's current status as every process sees it: a state whose process has gone
// becomes STOPPED (ERROR_PROCESS_ABORTED for a service process). Takes the lock itself.
StateRec CurrentState(const std::u16string& name);

// Handle references of this process (for deletion once none is left anywhere).
void AddRef(const std::u16string& name);
void Release(const std::u16string& name);
int LiveRefs(const StateRec& rec);
// Deletes a service marked for deletion once it is stopped and no handle to it is open.
void MaybeFinishDeletion(const std::u16string& name);

// ---- handles ------------------------------------------------------------------------------

class ScHandle : public HandleObject {
 public:
  ScHandle(bool manager, DWORD granted, std::u16string name);
  ~ScHandle() override;
  const char* TypeName() const override { return manager_ ? "SCManager" : "Service"; }
  bool manager() const { return manager_; }
  DWORD granted() const { return granted_; }
  const std::u16string& name() const { return name_; }

 private:
  bool manager_;
  DWORD granted_;
  std::u16string name_;
};

// The handle's object when it is a manager (or service) handle; null with ERROR_INVALID_HANDLE.
std::shared_ptr<ScHandle> LookupManager(SC_HANDLE h);
std::shared_ptr<ScHandle> LookupService(SC_HANDLE h);
// Access check: false with ERROR_ACCESS_DENIED when the handle lacks a right.
bool HasAccess(const ScHandle& h, DWORD rights);

// ---- registry database -------------------------------------------------------------------

extern const WCHAR kServicesKey[];
bool ValidServiceName(const WCHAR* name);
// The service's key; ERROR_SERVICE_DOES_NOT_EXIST when it is not a service (no key or no Type).
LSTATUS OpenServiceKey(const std::u16string& name, REGSAM access, HKEY* key);
bool ServiceExists(const std::u16string& name);
// OpenServiceKey's answer alone: ERROR_SUCCESS, ERROR_SERVICE_DOES_NOT_EXIST or the registry's error.
LSTATUS ServiceKeyStatus(const std::u16string& name);
bool ReadDword(HKEY key, const WCHAR* value, DWORD* out);
bool ReadString(HKEY key, const WCHAR* value, std::u16string* out);
std::vector<std::u16string> ReadMultiString(HKEY key, const WCHAR* value);
// Names of every service of the database.
std::vector<std::u16string> AllServices();
bool MarkedForDelete(const std::u16string& name);
DWORD ServiceType(const std::u16string& name);  // 0 when unknown

// ---- control protocol ----------------------------------------------------------------------

constexpr uint32_t kProtoMagic = 0x4f534331u;  // "OSC1"
enum class Op : uint32_t { Control = 1, Shutdown = 2, DriverControl = 3 };

struct CtlRequest {
  uint32_t magic;
  uint32_t op;
  uint32_t control;
  uint32_t pad;
  char16_t name[257];
};

struct CtlReply {
  uint32_t magic;
  uint32_t error;
  SERVICE_STATUS status;
};

// Sends a request to a control socket and waits for the answer (virtual ms). Returns 0 or the
// Win32 error of the exchange (ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_NOT_ACTIVE, ...).
DWORD Exchange(const std::string& socket_path, const CtlRequest& req, CtlReply* reply, DWORD timeout_ms);
// A listening socket at the path (a stale one is replaced); -1 with *error on failure.
int Listen(const std::string& socket_path, DWORD* error);
// Reads one request from an accepted connection (bounded wait); false on a bad request.
bool ReadRequest(int fd, CtlRequest* req);
void WriteReply(int fd, const CtlReply& reply);

// The control a controller sends, handled by this process's kernel (kernel host side).
DWORD ControlDriverHere(const std::u16string& name, DWORD control, SERVICE_STATUS* status);
// Starts this process's kernel control listener (once).
void EnsureKernelListener();

// Real sleep of a short polling step (at least 1 ms real time, about 10 virtual ms).
void PollPause();

std::u16string StateName(DWORD state);

}  // namespace w32::scm
