// Reading ELF files for the module area: what kind of object a file is, and its .winres
// section (parsed from the section headers, without loading the file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "module_internal.h"
#include "win32/errors.h"
#include "win32/resource.h"

namespace w32::modules {
namespace {

// Loops because pread may return fewer bytes than asked, and retries when a signal interrupts it.
// Reaching end of file before n bytes counts as failure, and buf may then be partly filled.
bool ReadAt(int fd, uint64_t off, void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Copies the bytes instead of casting the pointer, so p needs no alignment. The value is taken in
// host byte order.
template <class T>
T Rd(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The section header fields used here, with offset and size widened to 64 bits so both ELF classes
// share the code after parsing.
struct Section {
  uint32_t name;
  uint32_t type;
  uint64_t offset;
  uint64_t size;
};

}  // namespace

// Returns false, with *error set, only when the file can't be opened or isn't a regular file. A
// non-ELF or malformed file still returns true, and facts keeps whatever was established before
// parsing stopped.
bool ReadElf(const std::string& host, ElfFacts* facts, DWORD* error) {
  *facts = ElfFacts{};
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno);
    return false;
  }
  // Closes fd on every return path below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  uint64_t file_size = static_cast<uint64_t>(st.st_size);
  uint8_t eh[64] = {};
  // The 32-bit ELF header is 52 bytes and the 64-bit one 64. For a file of 52 to 63 bytes the tail
  // of eh stays zero.
  if (file_size < 52 || !ReadAt(fd, 0, eh, file_size < 64 ? 52 : 64)) return true;
  if (memcmp(eh, "\x7f" "ELF", 4) != 0 || eh[5] != 1 /* little-endian */) return true;
  bool is64 = eh[4] == 2;
  if (!is64 && eh[4] != 1) return true;
  uint16_t type = Rd<uint16_t>(eh + 16);
  uint64_t phoff, shoff;
  uint16_t phentsize, phnum, shentsize, shnum, shstrndx;
  if (is64) {
    phoff = Rd<uint64_t>(eh + 32);
    shoff = Rd<uint64_t>(eh + 40);
    phentsize = Rd<uint16_t>(eh + 54);
    phnum = Rd<uint16_t>(eh + 56);
    shentsize = Rd<uint16_t>(eh + 58);
    shnum = Rd<uint16_t>(eh + 60);
    shstrndx = Rd<uint16_t>(eh + 62);
  } else {
    phoff = Rd<uint32_t>(eh + 28);
    shoff = Rd<uint32_t>(eh + 32);
    phentsize = Rd<uint16_t>(eh + 42);
    phnum = Rd<uint16_t>(eh + 44);
    shentsize = Rd<uint16_t>(eh + 46);
    shnum = Rd<uint16_t>(eh + 48);
    shstrndx = Rd<uint16_t>(eh + 50);
  }
  // Kind: ET_EXEC, or ET_DYN with an interpreter (a position-independent executable).
  facts->kind = ElfKind::Other;
  if (type == 2) {
    facts->kind = ElfKind::Executable;
  } else if (type == 3) {
    facts->kind = ElfKind::SharedObject;
    size_t want = is64 ? 56 : 32;
    // Entries are phentsize apart, but only the known leading part is read. The phnum limit bounds
    // the reads; a larger table leaves the kind at SharedObject.
    if (phentsize >= want && phnum < 4096)
      for (uint16_t i = 0; i < phnum; ++i) {
        uint8_t ph[56];
        if (!ReadAt(fd, phoff + static_cast<uint64_t>(i) * phentsize, ph, want)) break;
        if (Rd<uint32_t>(ph) == 3 /* PT_INTERP */) {
          facts->kind = ElfKind::Executable;
          break;
        }
      }
  }
  size_t want = is64 ? 64 : 40;
  // The kind is already settled, so a file without a usable section table just reports no
  // resources. The shstrndx test guards the indexing of sections below.
  if (shoff == 0 || shnum == 0 || shentsize < want || shstrndx >= shnum || shoff >= file_size) return true;
  std::vector<Section> sections(shnum);
  for (uint16_t i = 0; i < shnum; ++i) {
    uint8_t sh[64];
    if (!ReadAt(fd, shoff + static_cast<uint64_t>(i) * shentsize, sh, want)) return true;
    Section& s = sections[i];
    s.name = Rd<uint32_t>(sh);
    s.type = Rd<uint32_t>(sh + 4);
    s.offset = is64 ? Rd<uint64_t>(sh + 24) : Rd<uint32_t>(sh + 16);
    s.size = is64 ? Rd<uint64_t>(sh + 32) : Rd<uint32_t>(sh + 20);
  }
  const Section& strs = sections[shstrndx];
  // Subtracting avoids wraparound in offset + size: with a 1000-byte file, offset 900 and size
  // 200, 200 > 100 rejects it. The 16 MiB cap bounds the allocation.
  if (strs.offset > file_size || strs.size > file_size - strs.offset || strs.size > (16u << 20)) return true;
  // The extra zero byte ends the last name even if the table lacks a terminator, so strcmp stays
  // inside the buffer.
  std::vector<char> names(strs.size + 1, 0);
  if (!ReadAt(fd, strs.offset, names.data(), strs.size)) return true;
  for (const Section& s : sections) {
    if (s.name >= strs.size || strcmp(names.data() + s.name, winres::kSectionName) != 0) continue;
    // The first section with the name decides: if it fails a check, later ones aren't tried.
    // SHT_NOBITS sections occupy no bytes in the file.
    if (s.type == 8 /* SHT_NOBITS */ || s.offset > file_size || s.size > file_size - s.offset ||
        s.size > (64u << 20))
      return true;
    std::vector<uint8_t> data(s.size);
    if (!ReadAt(fd, s.offset, data.data(), data.size())) return true;
    if (!ValidResources(data)) return true;
    facts->has_resources = true;
    facts->resources = std::move(data);
    return true;
  }
  return true;
}

// Expects a header, then count entries, then the data they point to. Checks the magic and each
// entry's placement, not the contents.
bool ValidResources(const std::vector<uint8_t>& data) {
  if (data.size() < sizeof(winres::Header)) return false;
  winres::Header h;
  memcpy(&h, data.data(), sizeof h);
  if (memcmp(h.magic, winres::kMagic, 4) != 0) return false;
  // Widened before multiplying so that a huge count can't wrap to a small directory size.
  uint64_t dir_end = sizeof h + static_cast<uint64_t>(h.count) * sizeof(winres::Entry);
  if (dir_end > data.size()) return false;
  for (uint32_t i = 0; i < h.count; ++i) {
    winres::Entry e;
    memcpy(&e, data.data() + sizeof h + i * sizeof e, sizeof e);
    // Data must be 4-byte aligned, lie past the directory and end within the buffer. In 100 bytes,
    // offset 96 with size 8 fails as 8 > 4; an empty entry at offset 100 passes.
    if (e.offset % 4 != 0 || e.offset < dir_end || e.offset > data.size() || e.size > data.size() - e.offset)
      return false;
  }
  return true;
}

}  // namespace w32::modules
