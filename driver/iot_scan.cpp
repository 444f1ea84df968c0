// The driver channel's scan, pattern, search, query and encryption operations. A closed
// channel answers 0 with IOT_ERR_NOT_OPEN, even where the usual failure result is -1.
#include <cstring>
#include <string_view>

#include "driver/iot_internal.h"

namespace {

// Turns each public call into at most one driver request. The open check comes first, then any
// argument checks, then a zeroed IotRequestBlock is filled, sent, and read back in place. The
// three scans share ScanResult, and the two type queries share TypeQuery, which differ in how they
// report a negative status. A folder search gets its handle from IOT_FindFirstFile, and that
// handle travels in hContext through IOT_FindNextFile and IOT_FindClose. IOT_IsFileEncrypted
// stands apart: it sends the path text itself and receives a separate reply structure.
bool Empty(LPCWSTR s) { return !s || !s[0]; }

void Refuse(DWORD error) { SetLastError(error); }

// The three scans: the status when >= 0, else -1 (translated); -1 when the call fails.
LONG ScanResult(DWORD fn, IotRequestBlock* block) {
  // The Negative check lets positive statuses through, because for a scan they are results rather
  // than errors. A status of 3 is returned as 3, while a negative one becomes -1.
  if (!IotBlockRequest(IotControlCode(fn), block, IotStatusCheck::Negative)) return -1;
  return block->lStatus;
}

}  // namespace

LONG IOT_ScanFile(DWORD hContext, LPCWSTR path, LONG action) {
  if (!IotCheckOpen()) return 0;
  // An action of -1 is accepted besides the known action codes and reaches the driver as
  // 0xFFFFFFFF in dwParam1.
  if ((action != -1 && !IotIsActionCode(action)) || Empty(path)) {
    Refuse(IOT_ERR_INVALID_ARG);
    return -1;
  }
  IotRequestBlock block{};
  // The context goes out exactly as given; the boot and partition scans pass theirs through
  // IotContextOrDefault instead.
  block.hContext = hContext;
  block.dwParam1 = DWORD(action);
  block.pData2 = const_cast<LPWSTR>(path);
  return ScanResult(IOT_FN_SCAN_FILE, &block);
}

BOOL IOT_GetPatternInfo(DWORD hContext, PatternInfo* info) {
  if (!IotCheckOpen()) return FALSE;
  if (!info) {
    Refuse(IOT_ERR_INVALID_ARG);
    return FALSE;
  }
  IotRequestBlock block{};
  block.hContext = IotContextOrDefault(hContext);
  block.pData2 = info;
  return IotBlockRequest(IotControlCode(IOT_FN_GET_PATTERN_INFO), &block, IotStatusCheck::NonZero);
}

BOOL IOT_LoadSpecificPattern(DWORD hContext, LPCWSTR path) {
  if (!IotCheckOpen()) return FALSE;
  if (Empty(path)) {
    Refuse(IOT_ERR_INVALID_ARG);
    return FALSE;
  }
  IotRequestBlock block{};
  block.hContext = hContext;
  block.pData2 = const_cast<LPWSTR>(path);
  return IotBlockRequest(IotControlCode(IOT_FN_LOAD_SPECIFIC_PATTERN), &block, IotStatusCheck::NonZero);
}

LONG IOT_ScanBootVirus(DWORD hContext, LONG drive, BootScanResult* result) {
  if (!IotCheckOpen()) return 0;
  // Drive numbers run from 0 to 25, so 26 is refused here and no request is made.
  if (drive < 0 || drive > 25 || !result) {
    Refuse(IOT_ERR_INVALID_ARG);
    return -1;
  }
  IotRequestBlock block{};
  block.dwParam2 = DWORD(drive);
  block.hContext = IotContextOrDefault(hContext);
  block.pData2 = result;
  return ScanResult(IOT_FN_SCAN_BOOT_VIRUS, &block);
}

LONG IOT_ScanPartitionVirus(DWORD hContext, LONG disk, BootScanResult* result) {
  if (!IotCheckOpen()) return 0;
  // Only negative disk numbers are refused, as there is no upper limit here; a disk that does not
  // exist is left to the driver to report.
  if (disk < 0 || !result) {
    Refuse(IOT_ERR_INVALID_ARG);
    return -1;
  }
  IotRequestBlock block{};
  block.dwParam2 = DWORD(disk);
  block.hContext = IotContextOrDefault(hContext);
  block.pData2 = result;
  return ScanResult(IOT_FN_SCAN_PARTITION_VIRUS, &block);
}

BOOL IOT_CleanBootVirus(DWORD hContext, LONG drive, BootScanResult* result) {
  if (!IotCheckOpen()) return FALSE;
  if (drive < 0 || drive > 25 || !result) {
    Refuse(IOT_ERR_INVALID_ARG);
    return FALSE;
  }
  IotRequestBlock block{};
  block.dwParam2 = DWORD(drive);
  block.hContext = IotContextOrDefault(hContext);
  block.pData2 = result;
  return IotBlockRequest(IotControlCode(IOT_FN_CLEAN_BOOT_VIRUS), &block, IotStatusCheck::NonZero);
}

// ---- Folder search ---------------------------------------------------------------------
DWORD IOT_FindFirstFile(LPCWSTR pattern, IotFindData* entry) {
  if (!IotCheckOpen()) return 0;
  // A bad argument gives IOT_INVALID_FIND without setting a last error here, unlike the scans.
  if (Empty(pattern) || !entry) return IOT_INVALID_FIND;
  // The driver fills this local area rather than the caller's entry, so a failed search leaves the
  // entry as it was.
  IotFindData area{};
  IotRequestBlock block{};
  block.pData1 = &area;
  block.pData2 = const_cast<LPWSTR>(pattern);
  if (!IotBlockRequest(IotControlCode(IOT_FN_FIND_FIRST_FILE), &block, IotStatusCheck::NonZero))
    return IOT_INVALID_FIND;
  std::memcpy(entry, &area, sizeof area);
  // The driver returns the search handle in hContext, which went out as zero. The caller passes it
  // to IOT_FindNextFile and finally to IOT_FindClose.
  return block.hContext;
}

BOOL IOT_FindNextFile(DWORD hFind, IotFindData* entry) {
  if (!IotCheckOpen()) return FALSE;
  if (hFind == IOT_INVALID_FIND || !entry) return FALSE;
  IotFindData area{};
  IotRequestBlock block{};
  block.hContext = hFind;
  block.pData1 = &area;
  if (!IotBlockRequest(IotControlCode(IOT_FN_FIND_NEXT_FILE), &block, IotStatusCheck::NonZero)) return FALSE;
  std::memcpy(entry, &area, sizeof area);
  return TRUE;
}

BOOL IOT_FindClose(DWORD hFind) {
  if (!IotCheckOpen()) return FALSE;
  if (hFind == IOT_INVALID_FIND) return FALSE;
  IotRequestBlock block{};
  block.hContext = hFind;
  return IotBlockRequest(IotControlCode(IOT_FN_FIND_CLOSE), &block, IotStatusCheck::NonZero);
}

// ---- Default extensions ----------------------------------------------------------------
BOOL IOT_GetDefaultExtensionList(DWORD hContext, LPWSTR buffer, DWORD* count) {
  if (!IotCheckOpen()) return FALSE;
  // A null buffer is allowed only with a count of zero, so the driver is never given a capacity
  // without memory behind it.
  if (!count || (!buffer && *count)) {
    Refuse(IOT_ERR_INVALID_ARG);
    return FALSE;
  }
  DWORD capacity = *count;
  IotRequestBlock block{};
  block.dwParam2 = capacity;
  block.hContext = hContext;
  block.pData1 = buffer;
  BOOL ok = IotBlockRequest(IotControlCode(IOT_FN_GET_DEFAULT_EXTENSION_LIST), &block, IotStatusCheck::NonZero);
  // dwParam2 carries the capacity out and the driver's count back, capped at the capacity. With
  // room for 100, a reply of 40 gives 40 and a reply of 140 gives 100. On failure the caller's
  // count stays unchanged.
  if (ok) *count = block.dwParam2 < capacity ? block.dwParam2 : capacity;
  return ok;
}

// ---- Encryption ------------------------------------------------------------------------
BOOL IOT_IsFileEncrypted(LPCWSTR path, LPVOID info) {
  if (!IotCheckOpen()) return FALSE;
  if (Empty(path) || !info) {
    Refuse(IOT_ERR_INVALID_ARG);
    return FALSE;
  }
  size_t n = std::char_traits<WCHAR>::length(path);
  // Keeps the byte length within a positive 32-bit value. With two-byte characters the longest
  // accepted path has 0x3FFFFFFE characters, which makes 0x7FFFFFFE bytes with the terminator.
  if (n >= 0x7FFFFFFEu / sizeof(WCHAR)) {
    Refuse(IOT_ERR_INVALID_ARG);
    return FALSE;
  }
  IotEncryptionReply reply{};
  BOOL ok = IotRequest(IotControlCode(IOT_FN_IS_FILE_ENCRYPTED), const_cast<LPWSTR>(path),
                       DWORD((n + 1) * sizeof(WCHAR)), &reply, sizeof reply);
  // The request can succeed while the driver reports a failure of its own; that status is
  // translated and info is left untouched.
  if (ok && reply.lStatus != 0) {
    SetLastError(IotTranslateStatus(reply.lStatus));
    return FALSE;
  }
  // This point is also reached when the request itself failed. The last error is held across the
  // copy so that the caller still sees the request's own code.
  DWORD err = GetLastError();
  std::memcpy(info, reply.abInfo, IOT_ENCRYPT_INFO_SIZE);
  SetLastError(err);
  return ok;
}

BOOL IOT_EncryptFile(LPCWSTR sourcePath, LPCWSTR destinationPath) {
  if (!IotCheckOpen()) return FALSE;
  // Only null is refused; an empty path is passed on to the driver.
  if (!sourcePath || !destinationPath) {
    Refuse(IOT_ERR_INVALID_ARG);
    return FALSE;
  }
  IotRequestBlock block{};
  block.hContext = IotContextOrDefault(0);
  block.pData1 = const_cast<LPWSTR>(sourcePath);
  block.pData2 = const_cast<LPWSTR>(destinationPath);
  return IotBlockRequest(IotControlCode(IOT_FN_ENCRYPT_FILE), &block, IotStatusCheck::NonZero);
}

// ---- Type queries ----------------------------------------------------------------------
namespace {

// Callers must have checked that the channel is open, since this helper does not. A negative
// status is returned unchanged, not folded to -1 as in ScanResult, and the last error becomes the
// caller's negativeError instead of a translated status. A status of -5 from the virus query thus
// returns -5 with IOT_ERR_VIRUS_TYPE_QUERY.
LONG TypeQuery(DWORD fn, DWORD hContext, LPCSTR name, DWORD selector, DWORD reserved, LPVOID out,
               DWORD negativeError) {
  IotRequestBlock block{};
  block.lStatus = 0;
  block.dwParam2 = reserved;
  block.hContext = IotContextOrDefault(hContext);
  block.dwParam1 = selector;
  block.pData1 = const_cast<LPSTR>(name);
  block.pData2 = out;
  DWORD bytes = 0;
  IotRequest(IotControlCode(fn), &block, sizeof block, &block, sizeof block, &bytes);
  // The answer comes from the status in the block, which was set to 0 before sending, and not from
  // the return value of IotRequest.
  LONG result = block.lStatus;
  if (result < 0) SetLastError(negativeError);
  return result;
}

}  // namespace

LONG IOT_GetVirusTypeInfo(DWORD hContext, LPCSTR virusName, DWORD selector, DWORD reserved, LPVOID out) {
  if (!IotCheckOpen()) return 0;
  return TypeQuery(IOT_FN_GET_VIRUS_TYPE_INFO, hContext, virusName, selector, reserved, out,
                   IOT_ERR_VIRUS_TYPE_QUERY);
}

LONG IOT_GetEngineTypeInfo(DWORD hContext, DWORD selector, DWORD reserved, LPVOID out) {
  if (!IotCheckOpen()) return 0;
  // An engine query has no name to look up, so pData1 goes out null.
  return TypeQuery(IOT_FN_GET_ENGINE_TYPE_INFO, hContext, nullptr, selector, reserved, out,
                   IOT_ERR_ENGINE_TYPE_QUERY);
}
