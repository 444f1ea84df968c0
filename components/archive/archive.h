// Containers: walks the members of a container (and of containers inside it, to the layer
// limits) and streams each member's bytes to a sink the caller gives, with where the member
// lies: its innermost name, the containers outermost first (the file on disk first) and its
// depth.
//
// Formats read. Through libarchive (its built-in readers only: none that reads other files
// named inside the input (mtree) or runs an outside program): zip (and jar/war), tar, cab, 7z,
// rar (4 and 5), lha/lzh, and single files compressed with gzip, bzip2, xz, lzma or compress.
// Through the readers of container.h: OLE2 compound files (Office 97-2003 documents, MSI) and
// their packager objects and PowerPoint embedded objects, RTF embedded objects (these count
// against ole_layers); mail and mbox, PDF streams, SZDD/KWAJ/CHM, zips with Deflate64 entries,
// ARJ, NSIS installers, SIS, InstallShield cabinets (with a separate header file beside the
// cabinet on disk), uuencode, BinHex, HTML data URLs (these against layers).
//
// Limits, each reported through Visitor::Problem when it stops something:
//   layers         how deep to open compressed containers: 1 opens the file on disk, 2 also
//                  containers inside it, ... A container found at the limit is reported
//                  (LayerLimit); its bytes are still handed to the sink as a plain entry.
//   ole_layers     the same for OLE2 files and documents' embedded objects
//   max_entries    entries handed over in the whole walk
//   max_entry_size largest entry extracted (declared or actual size); larger ones are reported
//                  and skipped (the part read until then has been handed over)
//   max_total      bytes expanded in the whole walk, all layers counted
//   max_ratio      expanded bytes of one container per byte of its input, checked once more
//                  than ratio_floor bytes came out of it
//   max_millis     the whole walk (Time)
// A damaged container is reported (Damaged) with the reader's message and its walk ends there;
// what was read of it was handed over, and the bytes of an inner container still go to its own
// sink as a plain entry. Entries whose data is encrypted are reported (Encrypted) and skipped;
// methods no reader expands (implode, NSIS's bzip2) are reported (Unsupported).
// Memory: an inner container of up to kMemoryOpenLimit bytes is read into memory (so formats
// that need to seek work inside other containers); larger inner archives of libarchive's
// formats are read as a stream, larger inner containers of the other formats are reported and
// not opened. A file on disk of the other formats is read whole up to kFileReadLimit (larger:
// reported, not opened); libarchive's formats are read from the descriptor as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvik::archive {

inline constexpr size_t kMemoryOpenLimit = 8u << 20;

struct Limits {
  unsigned layers = 1;      // compressed layers
  unsigned ole_layers = 0;  // OLE2 compound files and documents' embedded objects
  uint64_t max_entries = 0x7FFFFFFF;
  uint64_t max_entry_size = 0x7FFFFFFF;
  uint64_t max_total = 1ull << 30;
  uint64_t max_ratio = 250;
  uint64_t ratio_floor = 1u << 20;
  uint64_t max_millis = 60000;  // the whole walk, 0 without bound
  // A container whose set spans files (an InstallShield cabinet and its header) may read the
  // file beside it on disk. Off where an open of ours would wait on our own answer (the
  // on-access reader: it answers every open, its own process's too); such a cabinet is then
  // reported (Unsupported) instead.
  bool files_beside = true;
};

enum class Problem : uint8_t {
  Damaged,
  Encrypted,
  LayerLimit,
  EntryCount,
  EntrySize,
  TotalSize,
  Ratio,
  Time,
  Unsupported,  // a method or variant no reader expands
};
const char* ProblemName(Problem p);

// Where an entry (or a problem) lies. containers[0] is the file on disk (as the caller named
// it); depth == containers.size(). For a problem of a whole archive, name is that archive's
// name and containers are the ones around it.
struct Location {
  std::vector<std::string> containers;
  std::string name;
  int depth = 0;
};

// Receives one entry's bytes in order.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // False: nothing more is wanted (a detection, enough bytes); the walk goes on elsewhere.
  virtual bool Feed(const void* data, size_t size) = 0;
  // complete: every byte of the entry was fed.
  virtual void End(bool complete) = 0;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // A file inside the containers; null skips it.
  virtual std::unique_ptr<EntrySink> Entry(const Location& where) = 0;
  virtual void Report(const Location& where, Problem problem, const std::string& detail) = 0;
  // Called after the last entry of an archive (at any depth) that was opened as one.
  virtual void ArchiveDone(const Location& archive) { (void)archive; }
  // Polled between blocks: true ends the walk (a stop request, a time bound).
  virtual bool Cancelled() { return false; }
};

struct WalkResult {
  bool is_archive = false;  // the file on disk was opened as an archive
  uint64_t entries = 0;
  uint64_t expanded = 0;
  std::vector<Problem> problems;
};

// Whether content starting with these bytes (the first 512 or all there are) may be one of the
// formats read: their signatures, or a tar header with a valid checksum. A file that fails this
// is not handed to libarchive at all (which costs several microseconds per file).
bool MayBeArchive(const void* head, size_t size);
// The same for every container format the walk opens (libarchive's and the other readers'):
// what decides, from a file's first kSniffBytes, whether the walk looks at it at all.
inline constexpr size_t kSniffBytes = 1024;
bool MayBeContainer(const void* head, size_t size, const std::string& name);

// The most of a file on disk read into memory for a reader that needs all of it.
inline constexpr uint64_t kFileReadLimit = 64ull << 20;

// Walks the file behind fd (read with pread; the descriptor's offset is not used or moved).
// disk_name is the name of the file on disk the locations start with.
WalkResult Walk(int fd, const std::string& disk_name, const Limits& limits, Visitor& visitor);
// The same for a file's content held in memory; beside_fd (optional) is the file it was read
// from, for a container whose set has files beside it (an InstallShield cabinet's header).
WalkResult WalkMemory(const void* data, size_t size, const std::string& disk_name, const Limits& limits,
                      Visitor& visitor, int beside_fd = -1);

}  // namespace orvik::archive
