/*
 * Turns error codes, long names and wide text into output fit for a terminal, and decides whether
 * a folder may serve as the installation root. Error texts come from a fixed switch, to which the
 * numeric code is added. The root check first switches the process to the folder asked for, then
 * tests the root actually in force, and shortens its path for the refusal message. Wide text is
 * converted to UTF-8 in runs, broken only where a unit has to be escaped. The functions keep no
 * state of their own; only the choice of root reaches beyond the call.
 */
#include "tooling.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "win32/errors.h"
#include "win32/internal/root.h"
#include "win32/text.h"

namespace orvik::tools {

// Returns string literals, so the caller never frees the result and may keep the pointer. Each
// code may appear in one case only, since a duplicate value does not compile.
const char* Win32Message(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough storage is available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_OUTOFMEMORY: return "Not enough storage is available to complete this operation.";
    case ERROR_INVALID_DRIVE: return "The system cannot find the drive specified.";
    case ERROR_NOT_SAME_DEVICE: return "The system cannot move the file to a different disk drive.";
    case ERROR_WRITE_PROTECT: return "The media is write protected.";
    case ERROR_NOT_READY: return "The device is not ready.";
    case ERROR_CRC: return "Data error (cyclic redundancy check).";
    case ERROR_WRITE_FAULT: return "The system cannot write to the specified device.";
    case ERROR_READ_FAULT: return "The system cannot read from the specified device.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_HANDLE_DISK_FULL: return "The disk is full.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_DEV_NOT_EXIST: return "The specified network resource or device is no longer available.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_CANNOT_MAKE: return "The directory or file cannot be created.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case ERROR_OPEN_FAILED: return "The system cannot open the device or file specified.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_CALL_NOT_IMPLEMENTED: return "This function is not supported on this system.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_MOD_NOT_FOUND: return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    case ERROR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_BUSY: return "The requested resource is in use.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_BAD_EXE_FORMAT: return "The image is not a valid application.";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case ERROR_INVALID_ADDRESS: return "Attempt to access invalid address.";
    case ERROR_CANT_RESOLVE_FILENAME: return "The name of the file cannot be resolved by the system.";
    case ERROR_NOACCESS: return "Invalid access to memory location.";
    case ERROR_BADDB: return "The configuration registry database is corrupt.";
    case ERROR_BADKEY: return "The configuration registry key is invalid.";
    case ERROR_CANTOPEN: return "The configuration registry key could not be opened.";
    case ERROR_CANTREAD: return "The configuration registry key could not be read.";
    case ERROR_CANTWRITE: return "The configuration registry key could not be written.";
    case ERROR_REGISTRY_CORRUPT:
      return "The structure of one of the files containing registry data is corrupt, or the system's memory image "
             "of the file is corrupt, or the file could not be recovered because the alternate copy or log was absent "
             "or corrupt.";
    case ERROR_REGISTRY_IO_FAILED:
      return "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or "
             "write out, or flush, one of the files that contain the system's image of the registry.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_KEY_HAS_CHILDREN: return "Cannot create a symbolic link in a registry key that already has subkeys or values.";
    case ERROR_CHILD_MUST_BE_VOLATILE:
      return "Cannot create a stable subkey under a volatile parent key.";
    case ERROR_DEPENDENT_SERVICES_RUNNING:
      return "A stop control has been sent to a service that other running services are dependent on.";
    case ERROR_INVALID_SERVICE_CONTROL: return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_NO_THREAD: return "A thread could not be created for the service.";
    case ERROR_SERVICE_DATABASE_LOCKED: return "The service database is locked.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DISABLED:
      return "The service cannot be started, either because it is disabled or because it has no enabled devices "
             "associated with it.";
    case ERROR_CIRCULAR_DEPENDENCY: return "Circular service dependency was specified.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return "The service process could not connect to the service controller.";
    case ERROR_EXCEPTION_IN_SERVICE: return "An exception occurred in the service when handling the control request.";
    case ERROR_DATABASE_DOES_NOT_EXIST: return "The database specified does not exist.";
    case ERROR_SERVICE_SPECIFIC_ERROR: return "The service has returned a service-specific error code.";
    case ERROR_PROCESS_ABORTED: return "The process terminated unexpectedly.";
    case ERROR_SERVICE_DEPENDENCY_FAIL: return "The dependency service or group failed to start.";
    case ERROR_SERVICE_LOGON_FAILED: return "The service did not start due to a logon failure.";
    case ERROR_SERVICE_START_HANG: return "After starting, the service hung in a start-pending state.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_SERVICE_DEPENDENCY_DELETED: return "The dependency service does not exist or has been marked for deletion.";
    case ERROR_SERVICE_NEVER_STARTED: return "No attempts to start the service have been made since the last boot.";
    case ERROR_DUPLICATE_SERVICE_NAME: return "The name is already in use as either a service name or a service display name.";
    case ERROR_SERVICE_NOT_IN_EXE: return "The executable program that this service is configured to run in does not implement the service.";
    case ERROR_NO_UNICODE_TRANSLATION: return "No mapping for the Unicode character exists in the target multi-byte code page.";
    case ERROR_DLL_INIT_FAILED: return "A dynamic link library (DLL) initialization routine failed.";
    case ERROR_SHUTDOWN_IN_PROGRESS: return "A system shutdown is in progress.";
    case ERROR_NOT_FOUND: return "Element not found.";
    case ERROR_NO_SYSTEM_RESOURCES: return "Insufficient system resources exist to complete the requested service.";
    case ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    // An empty string and not null: ErrorText reads the first character without a null check.
    default: return "";
  }
}

// Code 2 becomes "The system cannot find the file specified. (error 2)". Zero has a text too, so
// it reads as a success message with "(error 0)".
std::string ErrorText(DWORD error) {
  const char* text = Win32Message(error);
  std::string code = "error " + std::to_string(error);
  return *text ? std::string(text) + " (" + code + ")" : code;
}

// The limit counts bytes, and the note with the full length is added on top of it. With max 80, a
// text of 80 bytes is returned whole, while 100 ASCII bytes become the first 77, then "... (100
// bytes)".
std::string Shorten(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // Leaves room for the three dots. For a max of 3 or less the subtraction would wrap or leave
  // nothing, so the cut is 0 and just the dots and the length remain. The loop below moves the cut
  // left to the first byte of a character: if byte 77 is the second half of a character begun at
  // 76, the cut becomes 76.
  size_t cut = max > 3 ? max - 3 : 0;
  // Back off continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Either of two files is enough, and both must be regular files: a folder named registry.db does
// not count. The function only looks and creates nothing.
bool IsInstallationRoot(const std::string& folder) {
  struct stat st;
  // A root has a registry of its own: orvik-setup makes it first. The other tools never
  // create one, so a mistyped folder stays as it was. A root whose hive file has gone still
  // has the wake page its hive was laid with; it is taken, so that the registry reports the
  // lost hive (ERROR_BADDB) instead of the tool calling it no root at all.
  if (stat((folder + "/registry.db").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  return stat((folder + "/run/registry.wake").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The order matters: an empty argument is refused before it can be set as the root, then the
// switch is made, then the root in force is checked. When that last check fails, the process has
// already been switched, so a caller should stop on false and not go on working.
bool UseInstallationRoot(const char* root_arg, std::string* message) {
  // Null and empty differ: null means no argument was given and goes on to the default root, while
  // an empty string is an error.
  if (root_arg && !*root_arg) {
    *message = "the installation root is empty (give --root DIR, or set ORVIK_ROOT)";
    return false;
  }
  if (root_arg) OrvikSetRoot(root_arg);
  // Read back instead of using `root_arg`, so that a root from the argument and one found without
  // it pass through the same check and message.
  std::string root = w32::RootDir();
  if (!IsInstallationRoot(root)) {
    // The path appears twice in the message, so its length is limited once here for both places.
    std::string shown = Shorten(root, 200);
    *message = "not an Orvik installation root: " + shown + " (run orvik-setup --root " + shown + ")";
    return false;
  }
  return true;
}

// Judges a single UTF-16 unit. Surrogates and the backslash give false here, because only their
// neighbours tell whether they need escaping; PrintableText decides those. Space (0x20) is the
// first unit that passes, so tab, line feed and escape (0x1B) are all caught by the first test.
bool Escaped(char16_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0xF000 && c <= 0xF0FF);
}

std::string PrintableText(std::u16string_view s) {
  std::string out;
  // Kept as UTF-16 until a flush, so that both halves of a surrogate pair reach the converter
  // together.
  std::u16string run;
  // Must clear the run after converting it, or the next flush would write the same text again.
  auto flush = [&] {
    out += Utf16ToUtf8(std::u16string_view(run));
    run.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    // The length is tested before the next unit is read; a high surrogate at the very end is
    // therefore no pair and is escaped below.
    const bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
    if (pair) {
      run.push_back(c);
      // Steps over the low half as well, otherwise the next round would take it for a lone
      // surrogate.
      run.push_back(s[++i]);
      continue;
    }
    // Complete pairs have already been handled above, so a surrogate that gets this far has no
    // partner.
    const bool lone = c >= 0xD800 && c <= 0xDFFF;
    const bool startsEscape = c == u'\\' && i + 2 < s.size() && s[i + 1] == u'u' && s[i + 2] == u'{';
    if (Escaped(c) || lone || startsEscape) {
      // The waiting text has to go out before the escape, or the characters would change places.
      flush();
      // A unit is at most FFFF, so the longest escape takes 8 characters and the terminator, well
      // within 16.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%04X}", unsigned(c));
      out += buf;
    } else {
      run.push_back(c);
    }
  }
  // Writes what follows the last escape; a text with nothing to escape is converted entirely here.
  flush();
  return out;
}

}  // namespace orvik::tools
