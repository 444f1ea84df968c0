// Test support of the service spine: a fixture with a program folder of its own on drive C of
// the test root (the service's module is a library loaded from there), the product's registry
// keys, and a trace capture through the real trace library.
#pragma once

#include <string>
#include <vector>

#include "orvik_test.h"
#include "win32/windows.h"

namespace orvik::test {

class SpineTest : public OrvikTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The program folder of this test, a Windows path with a trailing backslash.
  const std::u16string& ProgramFolder() const { return program_; }
  std::string ProgramFolderA() const;
  // Host path of a Windows path.
  static std::string Host(const std::u16string& windowsPath);
  // Trace: starts it with the given library level (the INI file's "Level").
  void StartTrace(int libraryLevel = 9);
  // Every line written to the trace file so far, without the line end.
  std::vector<std::string> TraceFileLines() const;
  // The text of each trace line after the "[-REAL-]" tag.
  std::vector<std::string> TraceTexts() const;
  bool Traced(const std::string& text) const;
  // Index of the first trace text equal to text at or after `from`, or -1.
  int TraceIndex(const std::string& text, int from = 0) const;

  std::u16string program_;
  std::u16string log_;
  HMODULE module_ = nullptr;
};

// Registry helpers of the tests (HKLM).
void RegSetDword(const std::u16string& key, const std::u16string& name, DWORD value);
void RegSetString(const std::u16string& key, const std::u16string& name, const std::u16string& value);
bool RegGetDword(const std::u16string& key, const std::u16string& name, DWORD* value);
bool RegGetString(const std::u16string& key, const std::u16string& name, std::u16string* value);
void RegDeleteKeyTree(const std::u16string& key);
bool FileExists(const std::u16string& windowsPath);

}  // namespace orvik::test
