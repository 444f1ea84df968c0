// Compressed layers: walks the entries of an archive (and of archives inside it, to the layer
// limit) and streams each entry's bytes to a sink the caller gives, with where the entry lies:
// its innermost name, the containers outermost first (the file on disk first) and its depth.
//
// Formats read: zip (and jar/war), tar, cab, 7z, rar (4 and 5), lha/lzh, and single files
// compressed with gzip, bzip2, xz, lzma or compress (.Z). Only libarchive's built-in readers are
// enabled: none that reads other files named inside the input (mtree) or runs an outside program
// (external filters), since the input is whatever a user put on disk.
//
// Limits, each reported through Visitor::Problem when it stops something:
//   layers         how deep to open: 1 opens the file on disk, 2 also archives inside it, ...
//                  An archive found at the limit is reported (LayerLimit); its bytes are still
//                  handed to the sink as a plain entry.
//   max_entries    entries handed over in the whole walk
//   max_entry_size largest entry extracted (declared or actual size); larger ones are reported
//                  and skipped (the part read until then has been handed over)
//   max_total      bytes expanded in the whole walk, all layers counted
//   max_ratio      expanded bytes of one archive per byte it takes from its input, checked once
//                  more than ratio_floor bytes came out of it
// A damaged archive is reported (Damaged) with the libarchive message and its walk ends there;
// what was read of it was handed over, and the bytes of an inner archive still go to its own
// sink as a plain entry. Entries whose data is encrypted are reported (Encrypted) and skipped.
// Memory: an inner archive of up to kMemoryOpenLimit bytes is read into memory (so formats that
// need to seek, 7z and zip's central directory, work inside other archives); larger inner
// archives are read as a stream.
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
// The same for a file's content held in memory.
WalkResult WalkMemory(const void* data, size_t size, const std::string& disk_name, const Limits& limits,
                      Visitor& visitor);

}  // namespace orvik::archive
