// orvik-reg internals: key paths of the command line and of .reg files, value formatting, and
// the registry editor's text formats (import and export).
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "win32/windows.h"

namespace orvik::reg {

// Thrown with the one-line message the tool prints; main turns it into exit status 1.
struct Failure {
  std::string message;
};

// "HKLM\SOFTWARE\X" or "HKEY_LOCAL_MACHINE\SOFTWARE\X" (and the other roots): the predefined
// key, the path below it, and the display form with the long root name.
struct KeyPath {
  HKEY root = nullptr;
  std::u16string sub;
  std::u16string display;
};
bool ParseKeyPath(const std::u16string& text, KeyPath* out);

std::u16string TypeName(DWORD type);
bool TypeFromName(const std::u16string& name, DWORD* type);
// The data column of `query`: strings as they are, DWORD/QWORD as 0x… hexadecimal, lists
// joined by \0, everything else as hexadecimal bytes.
std::u16string FormatData(DWORD type, const std::string& data);

// A value as read from the registry.
struct Value {
  std::u16string name;
  DWORD type = 0;
  std::string data;
};
std::vector<Value> ReadValues(HKEY key);
std::vector<std::u16string> ReadSubkeys(HKEY key);

// .reg files. Import applies the file to the registry (keys, values, "-" deletions); export
// writes the key and its subtree as "Windows Registry Editor Version 5.00" in UTF-16.
void ImportRegFile(const std::string& host_path);
void ExportRegFile(const KeyPath& key, const std::string& host_path);
// The export target: false when nothing is there, true for a regular file (its status in
// *st); anything else is refused with a Failure.
bool CheckExportTarget(const std::string& host_path, struct stat* st);

// The one-line message of a failed registry call: the system's text, the code, and what it
// was about (cut to a readable length).
std::string RegistryError(DWORD error, const std::u16string& what);

std::string ToUtf8(const std::u16string& s);
std::u16string FromUtf8(const std::string& s);

}  // namespace orvik::reg
