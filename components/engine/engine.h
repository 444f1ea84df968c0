// The scan engine: every signature of the loaded patterns compiled into Vectorscan databases,
// scans of buffers, open files and streams of chunks, cleaning, and the engine object that
// holds the current database and swaps in a new one built beside it.
//
// Databases are immutable and shared (std::shared_ptr<const Database>): a scan keeps the
// database it started with, so a pattern reload never shows a scan a half-loaded pattern.
// Scratch space is per thread (allocated on a thread's first scan with a database and grown
// when a larger database comes), so any number of threads may scan at once.
//
// Reading: ScanFd reads a file of up to kBlockScanLimit bytes in one read and scans it as one
// block; a larger file is read in kStreamChunk pieces through streaming mode, so memory stays
// bounded whatever the size. The holes of a sparse file are not read: every signature has a
// fixed length, so a hole longer than twice the longest signature is scanned as that many zero
// bytes on each of its sides (whatever could match in or across it still does), and match
// offsets are given in the file's own coordinates; anchored signatures whose place lies past a
// skipped hole are compared at their true offset. A ScanStream takes the chunks of a file from elsewhere (an
// archive entry being expanded, a socket) with the same limits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ptn.h"

struct hs_database;
struct stat;
struct hs_stream;

namespace orvik::engine {

inline constexpr size_t kBlockScanLimit = 1u << 20;  // files up to this size: one read, one block
inline constexpr size_t kStreamChunk = 256u << 10;   // read size of streamed files
inline constexpr size_t kMaxCleanSize = 64u << 20;   // largest file cleaning rewrites

class Database;

// One signature that matched.
struct Match {
  uint32_t id = 0;                      // index into Database::Signatures()
  const ptn::Signature* sig = nullptr;  // valid while the database is held
  uint64_t start = 0;                   // offset of the first matched byte
  uint64_t end = 0;                     // one past the last
};

struct ScanOptions {
  uint64_t maxBytes = 0;     // scan at most this many bytes (0: all); the rest is not looked at
  bool spyware = false;      // report spyware signatures too
  // Spyware names not to report (compared as written).
  std::shared_ptr<const std::vector<std::string>> excludedSpyware;
  size_t maxMatches = 8;     // distinct signatures reported at most; the scan stops there
};

struct ScanResult {
  int error = 0;             // 0, or the errno of a failed read (the file is not clean then)
  uint64_t size = 0;         // bytes the file (or the stream) had, as far as known
  uint64_t scanned = 0;      // bytes looked at
  bool truncated = false;    // maxBytes stopped the scan before the end
  uint64_t unread = 0;       // bytes of a sparse file's holes passed over, neither read nor scanned
  std::vector<Match> matches;
  bool infected() const { return !matches.empty(); }
};

// Large sets of signatures are found through an index of fixed anchors instead of a Vectorscan
// database, whose compile time and size grow with every signature (0.1 ms and 2-3 KiB each):
// a signature with a run of at least kAnchorRun fixed bytes is indexed under the kAnchorGram
// byte grams that start at the first kAnchorStride offsets of that run. Any occurrence of it
// then holds one of those grams at a data offset that is a multiple of kAnchorStride, so a scan
// looks up one gram per kAnchorStride bytes (a bit table first, then the bucket) and verifies
// the signature where the gram fits. Built in one pass, a few bytes per signature.
inline constexpr size_t kAnchorRun = 16, kAnchorGram = 8, kAnchorStride = kAnchorRun - kAnchorGram + 1;
// Patterns with fewer such signatures keep them in Vectorscan (its scans are faster there).
inline constexpr size_t kAnchorIndexFrom = 2000;

struct MatchContext;
class AnchorIndex {
 public:
  // Indexes the signatures of ids (all of target File, unanchored, with a run as above) of the
  // pattern's signatures, which must stay where they are while the index is used.
  AnchorIndex(const std::vector<ptn::Signature>& sigs, const std::vector<uint32_t>& ids);
  // Reports (through the match context) every indexed signature that lies wholly in
  // buf[0, len) and holds a sampled gram; absolute is the stream offset of buf[0]. Returns
  // false when the context asked to stop.
  bool Scan(const uint8_t* buf, size_t len, uint64_t absolute, MatchContext* context) const;
  size_t MaxLength() const { return max_length_; }
  static bool Eligible(const ptn::Signature& s, size_t* runStart);

 private:
  const ptn::Signature* sigs_ = nullptr;     // the pattern's signatures, by id
  std::vector<uint32_t> ids_;                // the pattern's id of each (by local index)
  std::vector<uint16_t> run_;                // offset of the indexed run in the signature
  std::vector<uint64_t> bits_;               // one bit per hashed gram
  std::vector<uint32_t> start_;              // bucket -> first entry (CSR)
  std::vector<uint64_t> entries_;            // low 32 bits of the gram's hash << 32 | local index << 4 | gram offset in the run
  unsigned bit_shift_ = 64, bucket_shift_ = 64;
  size_t max_length_ = 0;
};

// The compiled signatures of one pattern: per target a database of the wildcard-free,
// unanchored signatures (a literal set) and one of the others (expressions), in block mode, and
// the same two for files in streaming mode; null where a set is empty. Ids are the signature's
// index in the pattern. Immutable once built; shared by every database that holds the pattern,
// so loading the spyware pattern leaves the virus pattern's compiled form as it was.
struct CompiledPattern {
  std::shared_ptr<const ptn::Pattern> pattern;
  hs_database* block[3][2] = {{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};
  hs_database* stream[2] = {nullptr, nullptr};
  std::shared_ptr<const AnchorIndex> anchors;  // large sets of file signatures (null: none)
  bool allSpyware = false;  // every signature is of type Spyware: skipped unless spyware is asked for
  CompiledPattern() = default;
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
  ~CompiledPattern();
  // Compiles every signature of the pattern; null with a one-line error when one cannot be.
  static std::shared_ptr<const CompiledPattern> Compile(std::shared_ptr<const ptn::Pattern> pattern,
                                                        std::string* error);
  // The serialised databases (for the cache), and back; Load checks what it is given.
  bool Serialize(std::string* out) const;
  static std::shared_ptr<const CompiledPattern> Load(std::shared_ptr<const ptn::Pattern> pattern,
                                                     const std::string& data);
  // The pattern's signatures in order, split into the anchor index (built here) and the
  // Vectorscan sets by target (literal, expression).
  void Plan(std::vector<const ptn::Signature*>* sigs, std::vector<uint32_t> (*ids)[2]);
};

// The compiled form of a set of patterns (normally one virus and one spyware pattern).
class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Compiles every signature; false with a one-line error when one cannot be compiled.
  static std::shared_ptr<const Database> Build(std::vector<ptn::Pattern> patterns, std::string* error);
  // A database of patterns compiled before (each at most once per family).
  static std::shared_ptr<const Database> Assemble(std::vector<std::shared_ptr<const CompiledPattern>> parts);

  // The patterns, the virus pattern first.
  const std::vector<const ptn::Pattern*>& Patterns() const { return patterns_; }
  const std::vector<std::shared_ptr<const CompiledPattern>>& Parts() const { return parts_; }
  const std::vector<const ptn::Signature*>& Signatures() const { return sigs_; }
  // The loaded pattern of the family, or null.
  const ptn::Pattern* PatternOf(ptn::Family family) const;
  // Major types of all patterns, each name once (the virus pattern's first).
  const std::vector<ptn::VirusType>& MajorTypes() const { return majors_; }
  const ptn::VirusType* FindType(const std::string& name) const;
  // The first signature of that (virus) name, or null.
  const ptn::Signature* FindSignature(const std::string& name) const;
  // The longest signature's length, and the anchored signatures of target File.
  size_t MaxLength() const { return maxLength_; }
  const std::vector<uint32_t>& AnchoredFileSignatures() const { return anchoredFiles_; }
  uint64_t Generation() const { return generation_; }
  // With the generation, names this database uniquely in the process.
  const void* Origin() const { return origin_; }
  std::vector<const hs_database*> HsDatabases() const;

 private:
  friend class ScanStream;
  friend ScanResult ScanBuffer(const Database&, const void*, size_t, const ScanOptions&, ptn::Target);
  friend ScanResult ScanFd(const Database&, int, const ScanOptions&, const struct stat*);
  Database() = default;
  std::vector<std::shared_ptr<const CompiledPattern>> parts_;
  std::vector<uint32_t> base_;  // per part: index of its first signature in sigs_
  std::vector<const ptn::Pattern*> patterns_;
  std::vector<const ptn::Signature*> sigs_;
  std::vector<ptn::VirusType> majors_;
  size_t maxLength_ = 0;                 // the longest signature's length
  std::vector<uint32_t> anchoredFiles_;  // ids of the anchored signatures of target File
  uint64_t generation_ = 0;
  const void* origin_ = nullptr;
};

// A scan of a buffer (a whole file's content, a boot sector, a partition table).
ScanResult ScanBuffer(const Database& db, const void* data, size_t size, const ScanOptions& options,
                      ptn::Target target = ptn::Target::File);
// A scan of an open file descriptor from its current offset to the end (never closes it).
// known: the caller's fstat of fd, which spares the scan its own.
ScanResult ScanFd(const Database& db, int fd, const ScanOptions& options, const struct stat* known = nullptr);

// A streamed scan: Feed the chunks in order, then Finish. Feed returns false once nothing more
// is wanted (enough matches, or maxBytes reached); further chunks are ignored.
class ScanStream {
 public:
  ScanStream(std::shared_ptr<const Database> db, const ScanOptions& options);
  ~ScanStream();
  ScanStream(const ScanStream&) = delete;
  ScanStream& operator=(const ScanStream&) = delete;
  bool Feed(const void* data, size_t size);
  // Ends the stream (matches at the very end are reported) and gives the result.
  ScanResult Finish();

 private:
  struct Context;
  std::shared_ptr<const Database> db_;
  ScanOptions options_;
  std::unique_ptr<Context> ctx_;
  struct Open {
    const hs_database* db;
    hs_stream* stream;
    uint32_t base;
  };
  std::vector<Open> streams_;
  struct Indexed {
    const AnchorIndex* index;
    uint32_t base;
  };
  std::vector<Indexed> indexed_;
  std::vector<uint8_t> carry_;  // the stream's last bytes (indexed signatures across chunks)
  uint64_t carry_at_ = 0;       // stream offset of carry_[0]
  size_t carry_max_ = 0;
  bool done_ = false;
  bool finished_ = false;
};

// Cleaning: cuts the matched bytes of cleanable signatures out of a file's content (Target
// File) or overwrites them with zero bytes (boot sector, partition table), scanning again
// after each cut. True when the content is clean afterwards; false (content unspecified) when
// a signature is not cleanable or the content stays infected.
bool CleanContent(const Database& db, std::vector<uint8_t>* content, ptn::Target target, const ScanOptions& options);

// The engine: the current database and the pattern files it came from. Its operations are
// virtual so that they run in the image that created the engine (the engine driver) when
// another image (the filter) calls them: every database, and the code that frees it, then
// belongs to the image that outlives its users.
// The cache of a pattern file's compiled form: beside it, "<pattern>.hsdb". It is used only when
// it was built from the same bytes (SHA-256 of the pattern file), passes its own checksum and
// the engine's checks, and neither it nor its folder can be written by another user; anything
// else is ignored and the cache written again. Caches whose pattern file is gone are removed.
std::string CachePathOf(const std::string& patternHostPath);

class Engine {
 public:
  Engine();
  virtual ~Engine();
  // The database scans should use now (never null; empty until patterns are loaded).
  virtual std::shared_ptr<const Database> Current() const;
  // Loads one pattern file (host path) in place of the loaded pattern of its family, builds
  // the new database beside the current one and swaps it in. False with the pattern check's
  // status (ptn::kStatus*) and a one-line error; the current database stays.
  virtual bool LoadPatternFile(const std::string& hostPath, int* status, std::string* error);
  // Forgets every pattern (an empty database).
  virtual void Unload();
  // Path of the pattern file the engine last opened (successfully or not).
  virtual std::string LastPatternFile() const;
  // Whether the last successful load took the compiled form from the cache.
  bool LastLoadUsedCache() const { return last_from_cache_; }

 private:
  mutable std::mutex mu_;
  std::mutex load_mu_;  // one build at a time; scans go on with the current database
  std::shared_ptr<const Database> current_;
  std::string last_file_;
  std::atomic<bool> last_from_cache_{false};
};

}  // namespace orvik::engine
