// Test support of the cleanup library and QSC.EXE: a program folder holding the signed tool of
// the build, its patterns and the section-dumping stand-in (QSCDUMP.EXE), with helpers to make
// variants of the tool (other versions, tampered, unsigned, other keys) with mkres and
// orvik-sign, and to read the options section a run was given.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cleanup/qsc_lib.h"
#include "spine_test.h"
#include "win32/windows.h"

namespace orvik::test {

inline std::vector<uint8_t> ReadBytes(const std::string& host) {
  std::ifstream f(host, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& host, const std::vector<uint8_t>& bytes) {
  std::ofstream f(host, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::string ReadText(const std::string& host) {
  const auto b = ReadBytes(host);
  return std::string(b.begin(), b.end());
}

inline uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A command's exit status (its stderr kept in err).
inline int Shell(const std::string& cmd, std::string* err = nullptr) {
  const std::string errFile = TestRoot() + "/cmd.err";
  const int rc = std::system((cmd + " 2>" + errFile).c_str());
  if (err) *err = ReadText(errFile);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Records of booleans and integers (and the terminator) hold 4-byte values.
inline bool IsDwordId(uint32_t id) { return id == 0 || (id >> 24) != 0; }

// One record of an options section.
struct SectionRecord {
  uint32_t id;
  std::vector<uint8_t> value;
  uint32_t Dword() const { return value.size() == 4 ? U32(value.data()) : 0xDEADBEEFu; }
  std::string Text() const { return value.empty() ? std::string() : std::string(value.begin(), value.end() - 1); }
};

// The records of a section up to and including the terminator; false when they do not fill
// the data area exactly.
inline bool ParseSection(const std::vector<uint8_t>& s, std::vector<SectionRecord>* out) {
  out->clear();
  if (s.size() < 12 || U32(s.data()) != 12 || U32(s.data() + 4) != s.size() - 12) return false;
  size_t at = 12;
  while (at + 8 <= s.size()) {
    const uint32_t id = U32(s.data() + at), n = U32(s.data() + at + 4);
    if (at + 8 + n > s.size()) return false;
    out->push_back({id, std::vector<uint8_t>(s.begin() + long(at + 8), s.begin() + long(at + 8 + n))});
    at += 8 + n;
    if (id == 0) return at == s.size();
  }
  return false;
}

class QscTest : public SpineTest {
 protected:
  void SetUp() override {
    SpineTest::SetUp();
    host_ = Host(ProgramFolder());
    for (const char* f : {"QSC.EXE", "liborvikwin32.so", "qsc.ptn", "qxadce.ptn"}) CopyBuild(f, f);
    CopyBuild("qsc_section_dump", "QSCDUMP.EXE");
  }
  void TearDown() override {
    QSCQuitLib();
    SpineTest::TearDown();
  }

  void CopyBuild(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::copy_file(BuildOut() + "/" + from, host_ + "/" + to,
                               std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << from << ": " << ec.message();
  }
  // The program folder as the library takes it: ANSI, with the trailing backslash.
  std::string Folder() const { return ProgramFolderA(); }
  DWORD Init(const char* exe = nullptr) { return QSCInitLib(Folder().c_str(), exe, 0); }
  std::string HostFile(const std::string& name) const { return host_ + "/" + name; }
  static std::string SignKey() { return BuildOut() + "/../keys/qsc-sign.pem"; }

  // QSC.EXE of the build without its signature trailer.
  std::vector<uint8_t> UnsignedBody() const {
    std::vector<uint8_t> b = ReadBytes(BuildOut() + "/QSC.EXE");
    const uint32_t s = U32(b.data() + b.size() - 4);
    b.resize(b.size() - 4 - s);
    return b;
  }
  // A copy of the tool named `name` with file version `version` ("" for no version resource),
  // signed with `key` (empty: unsigned).
  void MakeVariant(const std::string& name, const std::string& version, const std::string& key) {
    const std::string body = HostFile(name + ".body");
    WriteBytes(body, UnsignedBody());
    std::string err;
    const std::string objcopy = "OBJCOPY=objcopy ";
    if (version.empty()) {
      ASSERT_EQ(Shell(objcopy + BuildOut() + "/mkres --remove -o '" + HostFile(name) + "' '" + body + "'", &err), 0)
          << err;
    } else {
      const std::string desc = HostFile(name + ".res.txt");
      std::ofstream(desc) << "FileVersion = " << version << "\nTranslation = 0409, 04B0\nString SpecialBuild = v"
                          << version << "\n";
      ASSERT_EQ(Shell(objcopy + BuildOut() + "/mkres -o '" + HostFile(name) + "' '" + desc + "' '" + body + "'", &err),
                0)
          << err;
    }
    if (!key.empty()) {
      ASSERT_EQ(Shell(BuildOut() + "/orvik-sign sign --key '" + key + "' '" + HostFile(name) + "'", &err), 0) << err;
    }
  }

  // The section the stand-in was given on its last run.
  std::vector<SectionRecord> DumpedRecords() {
    std::vector<SectionRecord> r;
    EXPECT_TRUE(ParseSection(ReadBytes(HostFile("section.bin")), &r));
    return r;
  }

  std::string host_;
};

// A context that is released at the end of the scope (before the fixture quits the library).
struct Context {
  HQSCCONTEXT h = nullptr;
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    if (h) QSCQuitContext(h);
  }
};

}  // namespace orvik::test
