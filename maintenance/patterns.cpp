// Pattern file inventory: the service only inspects pattern files (names, section headers,
// CRCs, version records); the engine reads their contents.
#include "maintenance/patterns.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/helpers.h"
#include "trace/trace.h"

namespace {

constexpr DWORD kCrcPiece = 65534;  // largest read of one CRC step
// Bytes of a version record held in memory; ReadPatternVersion skips whatever lies beyond them.
constexpr DWORD kVersionDataKept = 256;

// The table is built on the first call and then shared; initialization of a function-local static
// runs once even with several threads. For i = 128 seven shifts bring the bit down to 1 and the
// eighth step gives 0xEDB88320.
const DWORD* CrcTable() {
  static const auto table = [] {
    struct T {
      DWORD v[256];
    } t{};
    for (DWORD i = 0; i < 256; ++i) {
      DWORD c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.v[i] = c;
    }
    return t;
  }();
  return table.v;
}

std::u16string Wide(const char* narrow) {
  std::u16string w;
  if (narrow) StringToWString(narrow, w);
  return w;
}

std::string Narrow(const WCHAR* wide) {
  std::string n;
  if (wide) WStringToString(wide, n);
  return n;
}

// A pattern file opened for reading, shared with writers so that an update in progress does
// not make the check fail for the wrong reason.
class PatternReader {
 public:
  explicit PatternReader(const char* path) {
    std::u16string w = Wide(path);
    h_ = CreateFileW(reinterpret_cast<LPCWSTR>(w.c_str()), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~PatternReader() {
    if (ok()) CloseHandle(h_);
  }
  PatternReader(const PatternReader&) = delete;
  PatternReader& operator=(const PatternReader&) = delete;

  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Bytes read, or -1 on a failed read.
  long long Read(void* buf, DWORD n) {
    // At the end of the file ReadFile succeeds with 0 bytes, so 0 means the end and stays distinct
    // from -1. CheckPatternFile relies on that difference.
    DWORD got = 0;
    if (!ReadFile(h_, buf, n, &got, nullptr)) return -1;
    return got;
  }
  bool Tell(long long* pos) {
    LARGE_INTEGER zero{}, now{};
    // Moving by zero from the current position is how the position is queried.
    if (!SetFilePointerEx(h_, zero, &now, FILE_CURRENT)) return false;
    *pos = now.QuadPart;
    return true;
  }
  bool Size(long long* size) {
    LARGE_INTEGER s{};
    if (!GetFileSizeEx(h_, &s)) return false;
    *size = s.QuadPart;
    return true;
  }
  bool SeekTo(long long pos) {
    LARGE_INTEGER to{};
    to.QuadPart = pos;
    return SetFilePointerEx(h_, to, nullptr, FILE_BEGIN) != 0;
  }
  bool Skip(long long n) {
    long long pos = 0;
    return Tell(&pos) && SeekTo(pos + n);
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Runs the CRC over the next n bytes in pieces; false on a failed or short read.
bool CrcOver(PatternReader& f, long long n, DWORD* crc) {
  // A length of 0 succeeds and leaves the CRC as it was; a negative one is refused before it can
  // become a huge buffer size.
  if (n < 0) return false;
  std::vector<unsigned char> buf(static_cast<size_t>(std::min<long long>(n, kCrcPiece)));
  while (n > 0) {
    // For n = 100000 the pieces are 65534 and 34466 bytes. The CRC is carried from piece to piece,
    // so the split does not change the result.
    DWORD piece = static_cast<DWORD>(std::min<long long>(n, kCrcPiece));
    if (f.Read(buf.data(), piece) != piece) return false;
    *crc = PatternCrc(*crc, buf.data(), piece);
    n -= piece;
  }
  return true;
}

bool IsOneOf(DWORD kind, const DWORD* list, size_t n) {
  return std::find(list, list + n, kind) != list + n;
}

// Built from single bytes, so p needs no alignment: 0x34, 0x12 gives 0x1234.
WORD Word(const unsigned char* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

// Search pattern for a base name: folder, backslash when missing, base name + "*.*" or the
// virus pattern's "ENG$PTN.*".
std::string SearchPattern(const std::string& folder, const char* baseName) {
  std::string s = folder;
  if (s.empty() || s.back() != '\\') s += '\\';
  if (baseName && *baseName) {
    s += baseName;
    s += "*.*";
  } else {
    s += "ENG$PTN.*";
  }
  return s;
}

std::string FolderWithSlash(const char* folder) {
  std::string s = folder;
  if (s.empty() || s.back() != '\\') s += '\\';
  return s;
}

// Number and version are read once per file and kept here, so ordering the files does not open
// them again.
struct Candidate {
  SHORT number;
  DWORD version;
  std::string name;
};

// Walks the matches of a search pattern: calls fn(narrow name) for every plain name of at most
// 12 bytes that carries a pattern number. False when nothing matches at all.
template <class Fn>
bool ForEachPatternName(const std::string& pattern, Fn fn) {
  std::u16string w = Wide(pattern.c_str());
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(reinterpret_cast<LPCWSTR>(w.c_str()), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  do {
    // In a do-while loop, continue jumps to the condition, so FindNextFileW still advances past
    // the skipped entry.
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::string name = Narrow(fd.cFileName);
    // Twelve characters is the length of an 8.3 name and exactly what PatternFileEntry::szName
    // holds besides its terminator.
    if (name.size() > 12) continue;
    // A name without a three-character number is no pattern file: it is neither an answer
    // nor deleted (its -1 would otherwise rank by the unsigned number rule and collide with
    // the CRC failure code of the check).
    if (PatternNumberFromName(name.c_str()) < 0) continue;
    if (!fn(name)) break;
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  // True means that the search matched something, even if every name was then filtered out.
  // Callers therefore also check whether they collected a candidate.
  return true;
}

// Callers append file names directly to this folder, so they depend on it ending in a backslash.
std::u16string ProgramFolderW() {
  WCHAR folder[MAX_PATH] = {};
  GetProgramFolder(folder, MAX_PATH);
  return std::u16string(folder);
}

}  // namespace

// Feeding the data in pieces with the previous result as crc gives the same value as one call over
// all of it. The pattern check starts from 0, and from there leading zero bytes leave the CRC at
// 0.
DWORD PatternCrc(DWORD crc, const void* data, size_t length) {
  const DWORD* table = CrcTable();
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

SHORT PatternNumberFromName(const char* nameOrPath) {
  if (!nameOrPath) return -1;
  // The last dot counts. If only a folder name has a dot, the rest of the path becomes the
  // "extension" and fails the length or digit tests, because a backslash is neither a letter nor a
  // digit.
  const char* dot = std::strrchr(nameOrPath, '.');
  if (!dot) return -1;
  const char* ext = dot + 1;
  if (std::strlen(ext) != 3) return -1;
  int first;
  if (ext[0] >= '0' && ext[0] <= '9') first = ext[0] - '0';
  else if (ext[0] >= 'a' && ext[0] <= 'z') first = ext[0] - 'a' + 10;
  else if (ext[0] >= 'A' && ext[0] <= 'Z') first = ext[0] - 'A' + 10;
  else return -1;
  if (ext[1] < '0' || ext[1] > '9' || ext[2] < '0' || ext[2] > '9') return -1;
  // The largest result is 35 * 100 + 99 = 3599, well within a SHORT, so negative values are free
  // to mean "no number".
  return static_cast<SHORT>(first * 100 + (ext[1] - '0') * 10 + (ext[2] - '0'));
}

// Inverse of PatternNumberFromName, with lower-case letters. For 1001, number / 100 is 10, which
// gives 'a', followed by '0' and '1'.
void PatternExtensionFromNumber(int number, char ext[4]) {
  ext[0] = 0;
  if (number < 0 || number > 3599) return;
  int first = number / 100;
  ext[0] = static_cast<char>(first < 10 ? '0' + first : 'a' + (first - 10));
  ext[1] = static_cast<char>('0' + (number / 10) % 10);
  ext[2] = static_cast<char>('0' + number % 10);
  ext[3] = 0;
}

// Walks the file section by section: read a header, test its number, kind and length, verify the
// CRC, and end up at the next header. The first failure stops the walk and decides the code.
// Callers compare the result with the number from the name instead of testing for zero.
int CheckPatternFile(const char* path) {
  if (!path) return kPtnErrArgument;
  const int expected = PatternNumberFromName(path);
  PatternReader f(path);
  if (!f.ok()) return kPtnErrOpen;
  long long fileSize = 0;
  if (!f.Size(&fileSize)) return kPtnErrRead;

  int error = 0;
  long long lastHeaderRead = 0;
  for (;;) {
    PatternSectionHeader h{};
    lastHeaderRead = f.Read(&h, sizeof h);
    // A short read is not judged here. After the loop, 0 bytes means the file ended exactly on a
    // section boundary, while a partial header or a failed read becomes kPtnErrRead.
    if (lastHeaderRead != static_cast<long long>(sizeof h)) break;
    if (h.wNumber != expected) {
      error = kPtnErrNumber;
      break;
    }
    // Tested before the CRC, so a refused kind is reported as such even when its data is also
    // damaged.
    if (IsOneOf(h.dwKind, kPatternRefusedSections, std::size(kPatternRefusedSections))) {
      error = kPtnErrRefused;
      break;
    }
    long long dataStart = 0;
    if (!f.Tell(&dataStart)) {
      error = kPtnErrRead;
      break;
    }
    // Multiplied as 64-bit, and both fields are signed 16-bit, so the product cannot overflow.
    const long long dataLength = static_cast<long long>(h.wCount) * h.wSize;
    // A negative length would move backwards (and could loop for ever); a section that claims
    // more data than the file holds is a truncated file. Both are length errors.
    if (dataLength < 0 || dataStart + dataLength > fileSize) {
      error = kPtnErrRead;
      break;
    }
    DWORD crc = 0;
    // For these kinds the CRC does not run over the whole section but over the 26-byte table
    // header and a prefix whose length is computed from that header.
    if (IsOneOf(h.dwKind, kPatternTableSections, std::size(kPatternTableSections))) {
      unsigned char th[kPatternTableHeaderSize];
      if (f.Read(th, sizeof th) != static_cast<long long>(sizeof th)) {
        error = kPtnErrRead;
        break;
      }
      crc = PatternCrc(crc, th, sizeof th);
      long long words = 0;
      for (int off = 10; off <= 20; off += 2) words += Word(th + off);
      // Six words at offsets 10 to 20 count 4 bytes each, the word at 22 counts 8, the one at 24
      // counts 2, plus a fixed 512. With six words of 1, then 2 and 3, the prefix is 24 + 16 + 6 +
      // 512 = 558 bytes.
      const long long prefix = 4 * words + 8LL * Word(th + 22) + 2LL * Word(th + 24) + 512;
      if (!CrcOver(f, prefix, &crc)) {
        error = kPtnErrRead;
        break;
      }
      if (crc != h.dwCrc) {
        error = kPtnErrCrc;
        break;
      }
      // The reads above stopped at the end of the prefix, so the position must be set to the end
      // of the section, or the next header would be read from the middle of the table.
      if (!f.SeekTo(dataStart + dataLength)) {
        error = kPtnErrRead;
        break;
      }
    } else {
      // Here the CRC covers all the data, which also leaves the position at the next header
      // without a seek.
      if (!CrcOver(f, dataLength, &crc)) {
        error = kPtnErrRead;
        break;
      }
      if (crc != h.dwCrc) {
        error = kPtnErrCrc;
        break;
      }
    }
  }
  if (error) return error;
  if (lastHeaderRead == 0) return expected;
  return kPtnErrRead;
}

DWORD ReadPatternVersion(const char* path) {
  const SHORT number = PatternNumberFromName(path);
  // Used when the file opens but has no version record: number 345 gives 34500. The cast to WORD
  // keeps the SHORT from being sign-extended.
  const DWORD fallback = static_cast<DWORD>(static_cast<WORD>(number)) * 100u;
  PatternReader f(path);
  if (!f.ok()) return 0;
  PatternSectionHeader h{};
  // Only the first section is looked at; a version section further into the file is not searched
  // for.
  if (f.Read(&h, sizeof h) != static_cast<long long>(sizeof h) || h.dwKind != kPatternVersionSection)
    return fallback;

  const long long area = h.wSize;
  long long used = 0;
  bool haveType1 = false;
  DWORD version = 0;
  for (;;) {
    // Fewer than 8 bytes left means no further record header fits. With an area of 12 and one
    // type-1 record of 4 bytes, used goes 0, 8, 12, and 12 > 4 ends the loop with that version. An
    // area below 8 gives the fallback at once.
    if (used > area - 8) {  // the record area is finished
      return haveType1 ? version : fallback;
    }
    DWORD rec[2];
    if (f.Read(rec, sizeof rec) != static_cast<long long>(sizeof rec)) break;
    used += 8;
    const DWORD type = rec[0];
    const DWORD length = rec[1];
    // The length is widened before the subtraction, so a huge value makes the right side negative
    // and is rejected instead of wrapping around.
    if (used > area - static_cast<long long>(length)) break;  // runs past the area
    unsigned char data[kVersionDataKept] = {};
    const DWORD kept = std::min(length, kVersionDataKept);
    if (f.Read(data, kept) != static_cast<long long>(kept)) break;
    // Steps over the part not kept so that the next read starts on a record header: of 300 bytes,
    // 256 are read and 44 skipped.
    if (length > kept && !f.Skip(length - kept)) break;
    used += length;
    if (type == 1) {
      DWORD v = 0;
      std::memcpy(&v, data, sizeof v);  // a shorter record reads as zero-padded
      // A later type-1 record overwrites an earlier one, so the last one wins.
      version = v;
      haveType1 = true;
    }
  }
  // Reached only when a record was cut short or ran past the area. A version already found still
  // counts, but without one the answer is 0 and not the fallback, which ranks the file lowest.
  return haveType1 ? version : 0;
}

// The version decides first, so number 344 with version 34600 is newer than 345 with 34500. Equal
// non-zero versions are equal whatever their numbers; the numbers count only when both versions
// are 0.
int ComparePatterns(SHORT numberA, DWORD versionA, SHORT numberB, DWORD versionB) {
  if (versionA != versionB) return versionA > versionB ? 1 : -1;
  if (versionA != 0) return 0;
  const WORD a = static_cast<WORD>(numberA), b = static_cast<WORD>(numberB);
  if (a == b) return 0;
  return a > b ? 1 : -1;
}

// Candidates are collected in batches of up to five, newest first, and each batch is reviewed
// against the best file so far. The full check reads whole sections, so it runs only on files that
// could still win. With check 0 the newest file is taken unchecked.
int ZVGetLastPattern(const char* folder, const char* baseName, PatternFileEntry* entry, int check) {
  if (!folder || !entry || std::strlen(folder) > kPatternFolderMax) return kPtnErrArgument;
  entry->nNumber = 0;
  const std::string dir = FolderWithSlash(folder);

  bool haveChoice = false;
  Candidate choice{0, 0, {}};
  std::vector<Candidate> batch;
  batch.reserve(5);

  auto review = [&] {
    for (const Candidate& c : batch) {
      // Before there is a choice the reference is 0/0, and no candidate ranks below that, so the
      // first batch is not cut short.
      const SHORT refNumber = haveChoice ? choice.number : 0;
      const DWORD refVersion = haveChoice ? choice.version : 0;
      // The batch is sorted newest first, so once one candidate is older than the choice, the rest
      // are too. An equal one is still examined and can replace the choice.
      if (ComparePatterns(c.number, c.version, refNumber, refVersion) < 0) break;
      if (!check || CheckPatternFile((dir + c.name).c_str()) == c.number) {
        choice = c;
        haveChoice = true;
        break;
      }
    }
    batch.clear();
  };

  bool any = false;
  try {
    any = ForEachPatternName(SearchPattern(folder, baseName), [&](const std::string& name) {
      Candidate c{PatternNumberFromName(name.c_str()), ReadPatternVersion((dir + name).c_str()), name};
      // Inserts before the first older entry, which keeps the batch sorted and leaves equal files
      // in listing order.
      auto pos = std::find_if(batch.begin(), batch.end(), [&](const Candidate& b) {
        return ComparePatterns(b.number, b.version, c.number, c.version) < 0;
      });
      batch.insert(pos, std::move(c));
      if (batch.size() == 5) review();
      return true;
    });
    // Handles the last batch of fewer than five, including the case where the folder has fewer
    // than five files in total.
    if (!batch.empty()) review();
  } catch (const std::bad_alloc&) {
    return kPtnErrMemory;
  }
  if (!any || !haveChoice) return kPtnErrNotFound;
  entry->nNumber = choice.number;
  std::memset(entry->szName, 0, sizeof entry->szName);
  // One byte is held back so that the zero from the memset above remains as terminator.
  std::memcpy(entry->szName, choice.name.data(), std::min(choice.name.size(), sizeof entry->szName - 1));
  return 0;
}

// Sorts newest first, keeps the first `keep` files that pass the check and deletes the rest. With
// keep 2 and a damaged newest file out of five, the newest goes, the second and third stay, the
// fourth and fifth go. With keep 0 every listed file is deleted.
int ZVDeleteUnusedPattern(const char* folder, const char* baseName, int keep) {
  if (!folder || std::strlen(folder) > kPatternFolderMax || keep < 0) return kPtnErrArgument;
  const std::string dir = FolderWithSlash(folder);
  std::vector<Candidate> list;
  try {
    // The list is complete before anything is deleted, so the deletions do not disturb the
    // directory search.
    bool any = ForEachPatternName(SearchPattern(folder, baseName), [&](const std::string& name) {
      list.push_back({PatternNumberFromName(name.c_str()), ReadPatternVersion((dir + name).c_str()), name});
      return true;
    });
    if (!any || list.empty()) return kPtnErrNotFound;
    // Files that compare equal keep the order of the directory listing.
    std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
      return ComparePatterns(a.number, a.version, b.number, b.version) > 0;
    });
  } catch (const std::bad_alloc&) {
    return kPtnErrMemory;
  }
  int kept = 0;
  for (const Candidate& c : list) {
    const std::string path = dir + c.name;
    // Once enough files are kept, the first condition fails and the remaining ones are deleted
    // without the cost of a check.
    if (kept < keep && CheckPatternFile(path.c_str()) == c.number) {
      ++kept;
      continue;
    }
    std::u16string w = Wide(path.c_str());
    LPCWSTR wp = reinterpret_cast<LPCWSTR>(w.c_str());
    // DeleteFileW refuses a read-only file, so the attributes are reset first.
    SetFileAttributesW(wp, FILE_ATTRIBUTE_NORMAL);
    // The first failed deletion ends the pass; files later in the list stay on disk.
    if (!DeleteFileW(wp)) return kPtnErrDelete;
  }
  return 0;
}

int GetSpywarePatternName(LPWSTR out, BOOL fullPath, size_t cchOut) {
  std::u16string folder = ProgramFolderW();
  std::string narrow = Narrow(folder.c_str());
  PatternFileEntry entry{};
  // Any error code becomes 0 for the caller, and out is left untouched in that case.
  if (ZVGetLastPattern(narrow.c_str(), "qxaptn.", &entry, 1) < 0) return 0;
  if (out && cchOut) {
    if (fullPath)
      StringCchPrintfW(out, cchOut, u"%s%hs", folder.c_str(), entry.szName);
    else
      StringCchPrintfW(out, cchOut, u"%hs", entry.szName);
  }
  return entry.nNumber;
}

void getInternal_ptn(int number, DWORD* version) {
  // The name is the three-character form the pattern files carry, so that numbers below 100
  // and the lettered ones name the same file as the inventory's answer.
  char ext[4];
  // Number 45 gives "eng$ptn.045" and 1001 gives "eng$ptn.a01".
  PatternExtensionFromNumber(number, ext);
  WCHAR name[32];
  StringCchPrintfW(name, 32, u"eng$ptn.%hs", ext);
  DebugTrace(1, u"[getInternal_ptn] szptnName = %s", name);
  std::u16string path = ProgramFolderW() + name;
  DWORD v = ReadPatternVersion(Narrow(path.c_str()).c_str());
  if (version) *version = v;
}

// Finds the two highest versions in one pass over the folder. The ranking uses versions alone;
// CheckPatternFile is not called here, so a file's CRC plays no part in the answer.
int getPtnFileVersion(LPWSTR currentName, DWORD* currentVersion, int* currentNumber,
                      LPWSTR backupName, DWORD* backupVersion, int* backupNumber, size_t cchName) {
  std::u16string folder = ProgramFolderW();
  std::u16string pattern = folder + u"eng$ptn.*";
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(reinterpret_cast<LPCWSTR>(pattern.c_str()), &fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  DWORD curVer = 0, bakVer = 0;
  int curNum = 0, bakNum = 0;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    // The number comes from the file's own three-character extension (see getInternal_ptn).
    std::string name = Narrow(fd.cFileName);
    int number = PatternNumberFromName(name.c_str());
    if (number < 0) continue;
    DWORD version = 0;
    getInternal_ptn(number, &version);
    DebugTrace(1, u"[getPtnFileVersion] buf(%u)", version);
    // A new highest version pushes the old one down to backup. Versions 100, 300, 200 leave 300 as
    // current and first 100, then 200 as backup. A second file with the current's version becomes
    // the backup, and version 0 never enters either place.
    if (version > curVer) {
      bakVer = curVer;
      bakNum = curNum;
      curVer = version;
      curNum = number;
    } else if (version > bakVer) {
      bakVer = version;
      bakNum = number;
    }
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  if (curVer == 0) return 0;

  char ext[4];
  WCHAR name[32];
  PatternExtensionFromNumber(curNum, ext);
  StringCchPrintfW(name, 32, u"eng$ptn.%hs", ext);
  if (currentVersion) *currentVersion = curVer;
  if (currentNumber) *currentNumber = curNum;
  if (currentName && cchName) StringCchCopyW(currentName, cchName, name);
  DebugTrace(1, u"[getPtnFileVersion] CurrentFile = %s", name);
  if (bakVer > 0) {
    PatternExtensionFromNumber(bakNum, ext);
    StringCchPrintfW(name, 32, u"eng$ptn.%hs", ext);
    if (backupVersion) *backupVersion = bakVer;
    if (backupNumber) *backupNumber = bakNum;
    if (backupName && cchName) StringCchCopyW(backupName, cchName, name);
    DebugTrace(1, u"[getPtnFileVersion] BackUpFild = %s", name);
  } else {
    // Without a backup the number and version are cleared, but backupName keeps what the caller
    // put in it.
    if (backupVersion) *backupVersion = 0;
    if (backupNumber) *backupNumber = 0;
  }
  return 1;
}

void qxdCheckPtnVer() {
  WCHAR currentName[MAX_PATH] = {}, backupName[MAX_PATH] = {};
  DWORD currentVersion = 0, backupVersion = 0;
  int currentNumber = 0, backupNumber = 0;
  // The result is not needed: when nothing is found the outputs keep their zeros and empty names,
  // and those zeros are recorded below, replacing the numbers of an earlier run.
  getPtnFileVersion(currentName, &currentVersion, &currentNumber, backupName, &backupVersion,
                    &backupNumber, MAX_PATH);
  DebugTrace(1, u"[qxdCheckPtnVer] CurrentFile(%s), CurrentBuild(%u), ", currentName, currentVersion);
  DebugTrace(1, u"[qxdCheckPtnVer] BackUpFile(%s), BackUpBuild(%u), BackUpPtn(%d)", backupName,
             backupVersion, backupNumber);
  WCHAR spyPath[MAX_PATH] = {};
  int spyNumber = GetSpywarePatternName(spyPath, TRUE, MAX_PATH);
  DWORD internalVersion = 0;
  getInternal_ptn(currentNumber, &internalVersion);
  DebugTrace(1, u"[qxdCheckPtnVer] Spyware Ptn = %d", spyNumber);
  WriteRegDword(u"Misc.", u"PatternVer", static_cast<DWORD>(currentNumber), TRUE);
  WriteRegDword(u"Misc.", u"PatternVer1", static_cast<DWORD>(backupNumber), TRUE);
  WriteRegDword(u"Misc.", u"SpyPatternVer", static_cast<DWORD>(spyNumber), TRUE);
  WriteRegDword(u"Misc.", u"InternalPatternVer", internalVersion, TRUE);
}

DWORD WINAPI DeleteUnusedPatternThread(LPVOID) {
  DebugTrace(1, u"[DeleteUnusedPatternThread] ==> DeleteUnusedPatternThread");
  std::u16string folder = ProgramFolderW();
  std::string narrow = Narrow(folder.c_str());

  // Null selects the virus pattern's search name. Two files are kept, matching the current and
  // backup that qxdCheckPtnVer records. A failure is only traced, and the later steps run
  // regardless.
  int r = ZVDeleteUnusedPattern(narrow.c_str(), nullptr, 2);
  DebugTrace(1, u"[DeleteUnusedPatternThread] ZVDeleteUnusedPattern(eng$ptn) = %d", r);
  r = ZVDeleteUnusedPattern(narrow.c_str(), "qxaptn", 2);
  DebugTrace(1, u"[DeleteUnusedPatternThread] ZVDeleteUnusedPattern(qxaptn) = %d", r);

  WCHAR pattern[MAX_PATH];
  if (SUCCEEDED(StringCchPrintfW(pattern, MAX_PATH, u"%sqx???.bak", folder.c_str()))) {
    WIN32_FIND_DATAW fd{};
    HANDLE h = FindFirstFileW(pattern, &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        if (fd.dwFileAttributes == FILE_ATTRIBUTE_DIRECTORY) continue;
        if (_wcsicmp(fd.cFileName, u".") == 0 || _wcsicmp(fd.cFileName, u"..") == 0) continue;
        WCHAR path[MAX_PATH];
        // A path that does not fit is skipped, because a truncated one could name a different
        // file.
        if (FAILED(StringCchPrintfW(path, MAX_PATH, u"%s%s", folder.c_str(), fd.cFileName))) continue;
        DWORD attrs = GetFileAttributesW(path);
        // Only the read-only bit is removed, since it would block the deletion; the other
        // attributes stay. A file that still cannot be deleted is traced and the loop goes on.
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
          SetFileAttributesW(path, attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        if (DeleteFileW(path))
          DebugTrace(1, u"[DeleteUnusedPatternThread] Delete %s OK.", path);
        else
          DebugTrace(1, u"[DeleteUnusedPatternThread] Fail to delete %s,error = %d", path, GetLastError());
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
  }

  // Runs after the pruning so that the registry describes the files that are left.
  qxdCheckPtnVer();
  DebugTrace(1, u"[DeleteUnusedPatternThread] <== DeleteUnusedPatternThread");
  return 0;
}
