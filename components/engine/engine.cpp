/*
 * Searches buffers, file descriptors and byte streams for pattern signatures, and keeps the
 * pattern set in use. Each pattern becomes a part: Plan sends signatures with a long run of fixed
 * bytes to an anchor index when there are enough of them, and the rest to Vectorscan databases.
 * Assemble joins the parts into a Database, where a signature's id is its part's base plus its
 * index in the part. Scans walk the parts, set MatchContext::base for each and report through
 * OnMatch, whose nonzero return ends the scan. Engine swaps a shared pointer to the Database under
 * a mutex, so a scan that holds the old one can finish with it.
 */
#include "engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <hs/hs.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvik::engine {
namespace {

// Incremented before use, so the first database gets 1 and never equals the 0 a fresh
// ThreadScratch holds. Its address serves as the database's origin.
std::atomic<uint64_t> g_generation{0};

// One scratch per thread, grown to suit every database the thread scans with. Growing it
// costs a check of the database, so the thread remembers the database it last grew it for:
// (builder, generation) names a database uniquely even when two images carry this code.
struct ThreadScratch {
  // Owned by the thread and freed when it ends. Growing may replace the block, so callers fetch
  // the pointer through For at each use instead of keeping it.
  hs_scratch_t* scratch = nullptr;
  const void* origin = nullptr;
  uint64_t generation = 0;
  std::vector<uint8_t> buffer;  // file contents of block scans and stream chunks
  ~ThreadScratch() {
    if (scratch) hs_free_scratch(scratch);
  }
  // Returns the thread's scratch, fit for hdb and for the other databases of db, or null when it
  // cannot be grown. hdb must belong to db: the shortcut looks at db's identity alone.
  hs_scratch_t* For(const Database& db, const hs_database_t* hdb) {
    if (scratch && origin == db.Origin() && generation == db.Generation()) return scratch;
    if (hs_alloc_scratch(hdb, &scratch) != HS_SUCCESS) return nullptr;
    // Suitable for every database of this set, so the next scan with it skips the check.
    for (const hs_database_t* other : db.HsDatabases())
      if (other && other != hdb && hs_alloc_scratch(other, &scratch) != HS_SUCCESS) return nullptr;
    // Recorded only after every database has been covered, so a failure partway makes the next
    // call for this set go through the checks again.
    origin = db.Origin();
    generation = db.Generation();
    return scratch;
  }
};
thread_local ThreadScratch t_scratch;

}  // namespace

// What OnMatch needs to turn a reported number into a Match; it travels through Vectorscan's void
// pointer. Whoever starts a scan sets base first, since ids inside a part begin at 0.
struct MatchContext {
  const std::vector<const ptn::Signature*>* sigs;
  const ScanOptions* options;
  std::vector<Match>* matches;
  uint32_t base = 0;  // the scanned part's first signature in sigs
};

namespace {

// Exact, case-sensitive comparison of names; without a list nothing is excluded.
bool Excluded(const ScanOptions& o, const std::string& name) {
  if (!o.excludedSpyware) return false;
  for (const std::string& n : *o.excludedSpyware)
    if (n == name) return true;
  return false;
}

// The one place where matches are recorded: Vectorscan calls it back, while AnchorIndex::Scan and
// PlaceMatches call it directly. Only the id and the end offset are used. Returns 0 to go on and 1
// to stop the scan.
int OnMatch(unsigned int local, unsigned long long, unsigned long long to, unsigned int, void* context) {
  MatchContext* c = static_cast<MatchContext*>(context);
  // With base 100, local id 5 is the signature at index 105 of the whole set.
  const size_t id = size_t(c->base) + local;
  if (id >= c->sigs->size()) return 0;
  const ptn::Signature* sig = (*c->sigs)[id];
  // Filtered before anything is stored, so unwanted spyware does not use up maxMatches.
  if (sig->IsSpyware() && (!c->options->spyware || Excluded(*c->options, sig->name))) return 0;
  // One match per signature, the first reported. The anchor index reports each occurrence it
  // meets, and a stream scans its carried bytes again, so repeats do arrive here.
  for (const Match& m : *c->matches)
    if (m.id == id) return 0;
  Match m;
  m.id = uint32_t(id);
  m.sig = sig;
  m.end = to;
  // Vectorscan is not asked for the start, but a signature has a fixed length: an end of 120 and
  // 20 bytes give a start of 100.
  m.start = to >= sig->bytes.size() ? to - sig->bytes.size() : 0;
  c->matches->push_back(m);
  // A limit of 0 acts as 1, so the scan stops at the first match rather than never.
  return c->matches->size() >= std::max<size_t>(1, c->options->maxMatches) ? 1 : 0;
}

// Writes the signature as a regular expression, a dot where the mask is 0 and a hex escape
// elsewhere: bytes 4D 00 5A with mask FF 00 FF become \x4d.\x5a. Escaping each byte keeps those
// that are expression syntax from being read as such.
std::string Expression(const ptn::Signature& s) {
  static const char digits[] = "0123456789abcdef";
  std::string e;
  e.reserve(s.bytes.size() * 4);
  for (size_t i = 0; i < s.bytes.size(); ++i) {
    if (s.MaskAt(i) == 0) {
      e += '.';
    } else {
      e += "\\x";
      e += digits[s.bytes[i] >> 4];
      e += digits[s.bytes[i] & 15];
    }
  }
  return e;
}

// A signature of fixed bytes found anywhere: one literal of a literal set, which compiles far
// faster and smaller than the same bytes as an expression.
// Vectorscan's literal compiler takes a literal that begins with a zero byte for an empty one
// and refuses it: such signatures stay expressions.
bool IsLiteral(const ptn::Signature& s) {
  // The literal compiler takes no offset bounds, so anchored signatures have to be expressions. An
  // empty mask means that every byte counts, and passes the loop below.
  if (s.anchored || s.bytes.empty() || s.bytes[0] == 0) return false;
  for (uint8_t m : s.mask)
    if (m != 0xFF) return false;
  return true;
}

// Fills *error, frees err and returns false, so a caller can return its result directly.
// err->expression is a position in the compiled arrays, which ids maps back to a signature; it is
// negative when the failure belongs to no single expression.
bool CompileError(const std::vector<const ptn::Signature*>& sigs, const std::vector<uint32_t>& ids,
                  hs_compile_error_t* err, std::string* error) {
  std::string which = err && err->expression >= 0 && size_t(err->expression) < ids.size()
                          ? sigs[ids[size_t(err->expression)]]->name
                          : std::string("?");
  *error = "signature " + which + " cannot be compiled: " + (err && err->message ? err->message : "unknown");
  if (err) hs_free_compile_error(err);
  return false;
}

// Compiles the signatures listed in ids into one database. The ids themselves are handed over as
// report numbers, so OnMatch receives an index into the part and not a position in this list. An
// empty list succeeds and leaves *out null, which scans skip.
bool CompileLiterals(const std::vector<const ptn::Signature*>& sigs, const std::vector<uint32_t>& ids,
                     unsigned mode, hs_database_t** out, std::string* error) {
  *out = nullptr;
  if (ids.empty()) return true;
  std::vector<const char*> lits(ids.size());
  // Lengths are passed explicitly because a literal may contain zero bytes after its first.
  std::vector<size_t> lens(ids.size());
  // One report per signature in a scan is enough, since OnMatch keeps just one anyway.
  std::vector<unsigned> flags(ids.size(), HS_FLAG_SINGLEMATCH);
  for (size_t i = 0; i < ids.size(); ++i) {
    lits[i] = reinterpret_cast<const char*>(sigs[ids[i]]->bytes.data());
    lens[i] = sigs[ids[i]]->bytes.size();
  }
  hs_compile_error_t* err = nullptr;
  if (hs_compile_lit_multi(lits.data(), flags.data(), ids.data(), lens.data(), unsigned(ids.size()), mode, nullptr,
                           out, &err) != HS_SUCCESS) {
    *out = nullptr;
    return CompileError(sigs, ids, err, error);
  }
  return true;
}

// The counterpart of CompileLiterals for signatures with wildcards, a leading zero byte or a fixed
// place; ids and empty lists are treated the same way.
bool CompileExpressions(const std::vector<const ptn::Signature*>& sigs, const std::vector<uint32_t>& ids,
                        unsigned mode, hs_database_t** out, std::string* error) {
  *out = nullptr;
  if (ids.empty()) return true;
  std::vector<std::string> exprs;
  std::vector<const char*> cexprs;
  std::vector<unsigned> flags;
  std::vector<hs_expr_ext_t> exts(ids.size());
  std::vector<const hs_expr_ext_t*> pexts;
  exprs.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const ptn::Signature& s = *sigs[ids[i]];
    exprs.push_back(Expression(s));
    // DOTALL lets the dot of a masked byte match a newline too; without it a wildcard would miss
    // the byte 0A.
    flags.push_back(HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH);
    std::memset(&exts[i], 0, sizeof exts[i]);
    if (s.anchored) {
      exts[i].flags = HS_EXT_FLAG_MIN_OFFSET | HS_EXT_FLAG_MAX_OFFSET;
      // The bounds apply to the end of a match, not its start. A 4-byte signature at offset 60
      // must end at exactly 64, so both bounds are 64.
      exts[i].min_offset = exts[i].max_offset = uint64_t(s.offset) + s.bytes.size();
    }
  }
  // Pointers are collected once exprs is complete: moving a string can move its characters and
  // would leave an earlier c_str() dangling.
  for (size_t i = 0; i < ids.size(); ++i) {
    cexprs.push_back(exprs[i].c_str());
    pexts.push_back(&exts[i]);
  }
  hs_compile_error_t* err = nullptr;
  if (hs_compile_ext_multi(cexprs.data(), flags.data(), ids.data(), pexts.data(), unsigned(ids.size()), mode,
                           nullptr, out, &err) != HS_SUCCESS) {
    *out = nullptr;
    return CompileError(sigs, ids, err, error);
  }
  return true;
}

// Lets a scan without the spyware option skip a whole part. A pattern without signatures does not
// count as spyware.
bool AllSpyware(const ptn::Pattern& p) {
  if (p.signatures.empty()) return false;
  for (const ptn::Signature& s : p.signatures)
    if (!s.IsSpyware()) return false;
  return true;
}

// Copies instead of dereferencing a cast pointer, since grams start at unaligned addresses.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// Multiplying by an odd constant maps different grams to different 64-bit values. The top bits
// depend on all eight bytes, which is why table positions are taken from the top by shifting
// right.
inline uint64_t Mix(uint64_t g) { return g * 0x9E3779B97F4A7C15ull; }

}  // namespace

// ---- Anchor index ----------------------------------------------------------------------
bool AnchorIndex::Eligible(const ptn::Signature& s, size_t* runStart) {
  if (s.anchored || s.target != ptn::Target::File) return false;
  size_t run = 0;
  // The search ends at 0xFFFF so that the run's start fits the 16 bits it is stored in.
  for (size_t i = 0; i < s.bytes.size() && i < 0xFFFF; ++i) {
    run = s.MaskAt(i) == 0xFF ? run + 1 : 0;
    if (run == kAnchorRun) {
      *runStart = i + 1 - kAnchorRun;
      return true;
    }
  }
  return false;
}

// Each id must have passed Eligible. The index keeps a pointer into sigs, so that vector must
// outlive it and not be resized; CompiledPattern holds both. Entries are laid out by a counting
// sort: count per bucket, turn counts into starts, then place.
AnchorIndex::AnchorIndex(const std::vector<ptn::Signature>& sigs, const std::vector<uint32_t>& ids) {
  const size_t n = ids.size();
  sigs_ = sigs.data();
  ids_ = ids;
  run_.reserve(n);
  for (uint32_t id : ids) {
    size_t r = 0;
    Eligible(sigs[id], &r);
    run_.push_back(uint16_t(r));
    max_length_ = std::max(max_length_, sigs[id].bytes.size());
  }
  const size_t grams = std::max<size_t>(1, n * kAnchorStride);
  // Both sizes are powers of two so that a shift of the hash gives a position. For 8000 grams,
  // 2^17 bits are the first to reach 128000 and 2^11 buckets the first to reach 2000, giving
  // shifts of 47 and 53. Starting at 6 ensures at least one 64-bit word.
  unsigned bitLog = 6, bucketLog = 0;
  while ((size_t(1) << bitLog) < grams * 16) ++bitLog;      // about 1 bit in 16 set
  while ((size_t(1) << bucketLog) < grams / 4) ++bucketLog;  // four entries per bucket
  bit_shift_ = 64 - bitLog;
  // A single bucket needs a shift of 64, which is undefined for a 64-bit value. Here 64 is only a
  // mark that bucket() and Scan test to use bucket 0.
  bucket_shift_ = bucketLog ? 64 - bucketLog : 64;
  bits_.assign((size_t(1) << bitLog) / 64, 0);
  // One slot more than there are buckets, so start_[b + 1] is the end of bucket b for the last one
  // too.
  start_.assign((size_t(1) << bucketLog) + 1, 0);
  auto bucket = [&](uint64_t h) { return bucketLog ? size_t(h >> bucket_shift_) : size_t(0); };
  // Both passes go a block of signatures at a time: the block's hashes first, with the table
  // words they touch fetched ahead (each a cache miss in a large table), then the updates.
  constexpr size_t kBlock = 8;
  uint64_t hash[kBlock * kAnchorStride];
  // Hashes kAnchorStride grams of each signature, at successive offsets from the start of its run.
  // Scan probes only every kAnchorStride bytes, and wherever the signature lies exactly one of
  // these grams falls on a probe. The run must therefore hold kAnchorGram + kAnchorStride - 1
  // fixed bytes.
  auto hashes = [&](size_t from, size_t count) {
    for (size_t k = 0; k < count; ++k)
      for (size_t j = 0; j < kAnchorStride; ++j)
        hash[k * kAnchorStride + j] = Mix(Load64(sigs_[ids_[from + k]].bytes.data() + run_[from + k] + j));
  };
  for (size_t from = 0; from < n; from += kBlock) {
    const size_t count = std::min(kBlock, n - from), grams = count * kAnchorStride;
    hashes(from, count);
    for (size_t i = 0; i < grams; ++i) {
      __builtin_prefetch(&bits_[(hash[i] >> bit_shift_) >> 6], 1);
      __builtin_prefetch(&start_[bucket(hash[i]) + 1], 1);
    }
    for (size_t i = 0; i < grams; ++i) {
      const uint64_t h = hash[i];
      bits_[(h >> bit_shift_) >> 6] |= uint64_t(1) << ((h >> bit_shift_) & 63);
      // Counted one slot up, so that the running sum below leaves each bucket's start in its own
      // slot.
      ++start_[bucket(h) + 1];
    }
  }
  // Counts of 2, 0 and 3 stand as 0 2 0 3 and become 0 2 2 5: bucket 0 is entries 0 to 1, bucket 1
  // is empty and bucket 2 is entries 2 to 4.
  for (size_t b = 1; b < start_.size(); ++b) start_[b] += start_[b - 1];
  entries_.resize(n * kAnchorStride);
  // A write position per bucket, copied because start_ itself must keep the bounds for Scan.
  std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
  for (size_t from = 0; from < n; from += kBlock) {
    const size_t count = std::min(kBlock, n - from), grams = count * kAnchorStride;
    hashes(from, count);
    for (size_t i = 0; i < grams; ++i) __builtin_prefetch(&fill[bucket(hash[i])], 1);
    for (size_t i = 0; i < grams; ++i) {
      const size_t k = from + i / kAnchorStride, j = i % kAnchorStride;
      // The upper half is the low 32 bits of the hash, the lower half the signature's position in
      // ids_ and the gram number: k = 5 and j = 3 give 0x53. The four bits for j limit
      // kAnchorStride to 16.
      entries_[fill[bucket(hash[i])]++] = uint64_t(uint32_t(hash[i])) << 32 | uint32_t(k << 4 | j);
    }
  }
}

// absolute is the stream offset of buf[0], and ends are reported in stream offsets. Returns false
// only when OnMatch asks to stop; a buffer too short for one gram is simply done. Only signatures
// that lie whole in buf are found, so a stream has to pass its earlier bytes again.
bool AnchorIndex::Scan(const uint8_t* buf, size_t len, uint64_t absolute, MatchContext* c) const {
  if (len < kAnchorGram) return true;
  // Probes sit at multiples of the stride in the stream, not in the buffer. If the stride were 8,
  // absolute 13 would give first = 3, which is stream offset 16. The outer remainder turns a full
  // stride into 0 when the buffer is already aligned.
  const size_t first = size_t((kAnchorStride - absolute % kAnchorStride) % kAnchorStride);
  if (first + kAnchorGram > len) return true;
  // Counts the probes whose whole gram fits. With a stride of 8, first 0 and len 40 this is 32 / 8
  // + 1 = 5, the last one reading bytes 32 to 39.
  const size_t probes = (len - kAnchorGram - first) / kAnchorStride + 1;
  const uint64_t* bits = bits_.data();
  // Probes go in batches whose bit-table words are fetched ahead: in a large table each is a
  // cache miss, and misses that overlap cost little more than one.
  constexpr size_t kBatch = 16;
  uint64_t hash[kBatch];
  for (size_t done = 0; done < probes; done += kBatch) {
    const size_t count = std::min(kBatch, probes - done);
    for (size_t i = 0; i < count; ++i) {
      hash[i] = Mix(Load64(buf + first + (done + i) * kAnchorStride));
      __builtin_prefetch(&bits[(hash[i] >> bit_shift_) >> 6]);
    }
    for (size_t i = 0; i < count; ++i) {
      const uint64_t h = hash[i], bit = h >> bit_shift_;
      // A clear bit proves that no indexed gram has this hash, which settles most probes in data
      // that resembles no signature. A set bit may be chance, so the bucket is searched.
      if (!(bits[bit >> 6] & (uint64_t(1) << (bit & 63)))) continue;
      const size_t p = first + (done + i) * kAnchorStride;
      const uint64_t g = Load64(buf + p);
      const size_t b = bucket_shift_ < 64 ? size_t(h >> bucket_shift_) : 0;
      const uint32_t tag = uint32_t(h);
      for (uint32_t e = start_[b]; e < start_[b + 1]; ++e) {
        if (uint32_t(entries_[e] >> 32) != tag) continue;  // another gram: no need to look at it
        const uint32_t k = uint32_t(entries_[e]) >> 4, j = uint32_t(entries_[e]) & 15;
        const ptn::Signature& s = sigs_[ids_[k]];
        const size_t at = size_t(run_[k]) + j;  // the gram's offset in the signature
        // The whole gram is compared because the tag holds just half of the hash. p < at means the
        // signature would begin before the buffer, and has to be tested before p - at, which would
        // wrap. The last test keeps the comparison below inside the buffer.
        if (Load64(s.bytes.data() + at) != g || p < at || p - at + s.bytes.size() > len) continue;
        const uint8_t* d = buf + (p - at);
        bool same = true;
        // An empty mask stands for all FF, so a plain comparison will do.
        if (s.mask.empty()) {
          same = std::memcmp(d, s.bytes.data(), s.bytes.size()) == 0;
        } else {
          for (size_t x = 0; x < s.bytes.size() && same; ++x) same = (d[x] & s.mask[x]) == (s.bytes[x] & s.mask[x]);
        }
        if (!same) continue;
        if (OnMatch(ids_[k], 0, absolute + (p - at) + s.bytes.size(), 0, c)) return false;
      }
    }
  }
  return true;
}

// ---- Compiled patterns -----------------------------------------------------------------
void CompiledPattern::Plan(std::vector<const ptn::Signature*>* sigsOut, std::vector<uint32_t> (*ids)[2]) {
  std::vector<const ptn::Signature*>& sigs = *sigsOut;
  sigs.reserve(pattern->signatures.size());
  std::vector<uint32_t> indexed;
  for (const ptn::Signature& s : pattern->signatures) {
    size_t run = 0;
    if (AnchorIndex::Eligible(s, &run)) indexed.push_back(uint32_t(sigs.size()));
    // Points into the pattern's own vector, which stays valid because the part shares ownership of
    // the pattern.
    sigs.push_back(&s);
  }
  // Too few to be worth an index: the emptied list makes the loop below hand all of them to
  // Vectorscan.
  if (indexed.size() < kAnchorIndexFrom) indexed.clear();
  else anchors = std::make_shared<const AnchorIndex>(pattern->signatures, indexed);
  size_t next = 0;
  for (uint32_t id = 0; id < sigs.size(); ++id) {
    // indexed was filled in ascending order, so one cursor is enough: with {1, 3} out of four
    // signatures, 0 and 2 go on to the databases.
    if (next < indexed.size() && indexed[next] == id) {
      ++next;
      continue;
    }
    ids[size_t(sigs[id]->target)][IsLiteral(*sigs[id]) ? 0 : 1].push_back(id);
  }
}

// Databases of empty sets are null. This also releases what Compile or Load had finished before
// failing partway.
CompiledPattern::~CompiledPattern() {
  for (auto& t : block)
    for (hs_database_t* d : t)
      if (d) hs_free_database(d);
  for (hs_database_t* d : stream)
    if (d) hs_free_database(d);
}

std::shared_ptr<const CompiledPattern> CompiledPattern::Compile(std::shared_ptr<const ptn::Pattern> pattern,
                                                                std::string* error) {
  // On an early return below, this pointer's destructor frees the databases compiled so far.
  std::shared_ptr<CompiledPattern> c(new CompiledPattern);
  c->pattern = std::move(pattern);
  c->allSpyware = AllSpyware(*c->pattern);
  std::vector<const ptn::Signature*> sigs;
  std::vector<uint32_t> ids[3][2];
  c->Plan(&sigs, ids);
  for (int t = 0; t < 3; ++t) {
    if (!CompileLiterals(sigs, ids[t][0], HS_MODE_BLOCK, &c->block[t][0], error) ||
        !CompileExpressions(sigs, ids[t][1], HS_MODE_BLOCK, &c->block[t][1], error))
      return nullptr;
  }
  // The sets of target 0 are compiled a second time, because a Vectorscan database serves just the
  // mode it was built for.
  if (!CompileLiterals(sigs, ids[0][0], HS_MODE_STREAM, &c->stream[0], error) ||
      !CompileExpressions(sigs, ids[0][1], HS_MODE_STREAM, &c->stream[1], error))
    return nullptr;
  return c;
}

namespace {
constexpr char kCompiledMagic[8] = {'O', 'R', 'V', 'K', 'H', 'S', 'D', '1'};
}

// Writes the magic, the length and text of the library version, then eight databases in a fixed
// order, each behind a 64-bit length that is 0 for an empty set. Lengths are in the machine's byte
// order. The anchor index is not written, as Load rebuilds it through Plan. After a false return
// *out is incomplete.
bool CompiledPattern::Serialize(std::string* out) const {
  out->assign(kCompiledMagic, sizeof kCompiledMagic);
  const char* version = hs_version();
  uint32_t vlen = uint32_t(std::strlen(version));
  out->append(reinterpret_cast<const char*>(&vlen), 4).append(version, vlen);
  const hs_database_t* all[8] = {block[0][0], block[0][1], block[1][0], block[1][1],
                                 block[2][0], block[2][1], stream[0],   stream[1]};
  for (const hs_database_t* d : all) {
    char* bytes = nullptr;
    size_t n = 0;
    if (d && hs_serialize_database(d, &bytes, &n) != HS_SUCCESS) return false;
    uint64_t len = d ? uint64_t(n) : 0;
    out->append(reinterpret_cast<const char*>(&len), 8);
    if (d) {
      out->append(bytes, n);
      // The library allocates the serialized bytes, with malloc unless told otherwise, and leaves
      // them to the caller.
      std::free(bytes);
    }
  }
  return true;
}

// Reads what Serialize wrote and returns null at the first disagreement, on which LoadPatternFile
// compiles afresh. data is needed only during the call.
std::shared_ptr<const CompiledPattern> CompiledPattern::Load(std::shared_ptr<const ptn::Pattern> pattern,
                                                             const std::string& data) {
  std::shared_ptr<CompiledPattern> c(new CompiledPattern);
  c->pattern = std::move(pattern);
  c->allSpyware = AllSpyware(*c->pattern);
  size_t at = 0;
  // Hands out the next n bytes, or null if fewer are left. at never passes the size, so the
  // subtraction cannot wrap even for a huge n.
  auto take = [&](size_t n) -> const char* {
    if (data.size() - at < n) return nullptr;
    const char* p = data.data() + at;
    at += n;
    return p;
  };
  const char* magic = take(sizeof kCompiledMagic);
  if (!magic || std::memcmp(magic, kCompiledMagic, sizeof kCompiledMagic) != 0) return nullptr;
  uint32_t vlen = 0;
  const char* v = take(4);
  if (!v) return nullptr;
  std::memcpy(&vlen, v, 4);
  const char* version = take(vlen);
  // A serialized database can be read only by the library version that wrote it.
  if (!version || std::string(version, vlen) != hs_version()) return nullptr;
  // The order must be that of the array in Serialize, since nothing in the data names a database.
  hs_database_t** all[8] = {&c->block[0][0], &c->block[0][1], &c->block[1][0], &c->block[1][1],
                            &c->block[2][0], &c->block[2][1], &c->stream[0],   &c->stream[1]};
  // Which sets are empty follows from the pattern: the cache must agree.
  std::vector<const ptn::Signature*> sigs;
  std::vector<uint32_t> ids[3][2];
  c->Plan(&sigs, ids);
  bool want[8] = {};
  for (int t = 0; t < 3; ++t)
    for (int k = 0; k < 2; ++k) want[t * 2 + k] = !ids[t][k].empty();
  // Slots 6 and 7 are the stream forms of the sets in slots 0 and 1, so they are empty exactly
  // when those are.
  want[6] = want[0], want[7] = want[1];
  for (int i = 0; i < 8; ++i) {
    uint64_t len = 0;
    const char* l = take(8);
    if (!l) return nullptr;
    std::memcpy(&len, l, 8);
    if ((len != 0) != want[i]) return nullptr;
    if (!len) continue;
    // Compared as 64 bits before the cast, so a large length is not cut down to a small one where
    // size_t is narrower.
    const char* bytes = len <= data.size() ? take(size_t(len)) : nullptr;
    if (!bytes || hs_deserialize_database(bytes, size_t(len), all[i]) != HS_SUCCESS) {
      *all[i] = nullptr;
      return nullptr;
    }
    // A database of the wrong mode is refused before any scan uses it.
    unsigned mode = 0;
    char* info = nullptr;
    if (hs_database_info(*all[i], &info) != HS_SUCCESS) return nullptr;
    std::string text = info ? info : "";
    std::free(info);
    mode = i < 6 ? HS_MODE_BLOCK : HS_MODE_STREAM;
    // The information text names the mode, and BLOCK must appear for the first six databases and
    // for neither of the last two.
    if ((mode == HS_MODE_BLOCK) != (text.find("BLOCK") != std::string::npos)) return nullptr;
  }
  // Bytes left over mean the data is not what Serialize wrote.
  if (at != data.size()) return nullptr;
  return c;
}

// ---- Database --------------------------------------------------------------------------
Database::~Database() = default;

// Compiles each pattern and joins them; one failure fails the whole build. An empty list compiles
// nothing and gives a database without signatures, which is how Engine starts and unloads.
std::shared_ptr<const Database> Database::Build(std::vector<ptn::Pattern> patterns, std::string* error) {
  std::vector<std::shared_ptr<const CompiledPattern>> parts;
  for (ptn::Pattern& p : patterns) {
    auto c = CompiledPattern::Compile(std::make_shared<const ptn::Pattern>(std::move(p)), error);
    if (!c) return nullptr;
    parts.push_back(std::move(c));
  }
  return Assemble(std::move(parts));
}

// Joins compiled parts without compiling or copying them. base_, parts_ and patterns_ run in
// parallel, and ids hold only within this database: another set of parts shifts them.
std::shared_ptr<const Database> Database::Assemble(std::vector<std::shared_ptr<const CompiledPattern>> parts) {
  std::shared_ptr<Database> db(new Database);
  db->parts_ = std::move(parts);
  // Order follows the family and not the order of loading; parts of equal family stay as given.
  std::stable_sort(db->parts_.begin(), db->parts_.end(),
                   [](const auto& a, const auto& b) { return a->pattern->family < b->pattern->family; });
  size_t total = 0;
  for (const auto& part : db->parts_) total += part->pattern->signatures.size();
  db->sigs_.reserve(total);
  for (const auto& part : db->parts_) {
    const ptn::Pattern& p = *part->pattern;
    db->patterns_.push_back(&p);
    db->base_.push_back(uint32_t(db->sigs_.size()));
    for (const ptn::VirusType& t : p.types) {
      if (t.minor) continue;
      bool seen = false;
      // Two patterns may list the same major type; the first by family order is kept.
      for (const ptn::VirusType& m : db->majors_) seen |= m.name == t.name;
      if (!seen) db->majors_.push_back(t);
    }
    for (const ptn::Signature& s : p.signatures) db->sigs_.push_back(&s);
  }
  // A new number for each assembled set makes threads check their scratch against it once.
  db->generation_ = ++g_generation;
  db->origin_ = &g_generation;
  for (uint32_t id = 0; id < db->sigs_.size(); ++id) {
    const ptn::Signature& s = *db->sigs_[id];
    db->maxLength_ = std::max(db->maxLength_, s.bytes.size());
    // Kept apart for PlaceMatches, which has to compare these itself once part of a file was
    // skipped.
    if (s.anchored && s.target == ptn::Target::File) db->anchoredFiles_.push_back(id);
  }
  return db;
}

// Everything a thread's scratch has to suit, block and stream forms alike.
std::vector<const hs_database*> Database::HsDatabases() const {
  std::vector<const hs_database*> all;
  for (const auto& part : parts_) {
    for (auto& t : part->block)
      for (const hs_database_t* d : t)
        if (d) all.push_back(d);
    for (const hs_database_t* d : part->stream)
      if (d) all.push_back(d);
  }
  return all;
}

const ptn::Pattern* Database::PatternOf(ptn::Family family) const {
  for (const ptn::Pattern* p : patterns_)
    if (p->family == family) return p;
  return nullptr;
}

const ptn::VirusType* Database::FindType(const std::string& name) const {
  for (const ptn::Pattern* p : patterns_)
    if (const ptn::VirusType* t = p->FindType(name)) return t;
  return nullptr;
}

// A linear search in which the first signature of that name wins. The pointer lives as long as the
// database.
const ptn::Signature* Database::FindSignature(const std::string& name) const {
  for (const ptn::Signature* s : sigs_)
    if (s->name == name) return s;
  return nullptr;
}

// ---- Scans -----------------------------------------------------------------------------
ScanResult ScanBuffer(const Database& db, const void* data, size_t size, const ScanOptions& options,
                      ptn::Target target) {
  ScanResult r;
  r.size = size;
  size_t n = size;
  // A maxBytes of 0 means no limit.
  if (options.maxBytes && n > options.maxBytes) {
    n = size_t(options.maxBytes);
    r.truncated = true;
  }
  r.scanned = n;
  if (n == 0) return r;
  MatchContext c{&db.sigs_, &options, &r.matches};
  for (size_t i = 0; i < db.parts_.size(); ++i) {
    const CompiledPattern& part = *db.parts_[i];
    if (part.allSpyware && !options.spyware) continue;
    c.base = db.base_[i];
    // Indexed signatures are in none of the databases below, so leaving out this step would lose
    // them.
    if (part.anchors && target == ptn::Target::File &&
        !part.anchors->Scan(static_cast<const uint8_t*>(data), n, 0, &c))
      goto done;
    for (const hs_database_t* hdb : part.block[size_t(target)]) {
      if (!hdb) continue;
      hs_scratch_t* scratch = t_scratch.For(db, hdb);
      if (!scratch) {
        r.error = ENOMEM;
        return r;
      }
      hs_error_t e = hs_scan(hdb, static_cast<const char*>(data), unsigned(n), 0, scratch, OnMatch, &c);
      // Enough matches: the other parts are left out, but the result is still sorted.
      if (e == HS_SCAN_TERMINATED) goto done;
      if (e != HS_SUCCESS) r.error = EIO;
    }
  }
done:
  // Callers get matches by position; CleanContent relies on the first being the earliest.
  std::sort(r.matches.begin(), r.matches.end(), [](const Match& a, const Match& b) { return a.start < b.start; });
  return r;
}

namespace {

// One block of zeros shared by all threads, made at first use and only read afterwards.
const uint8_t* ZeroChunk() {
  static const std::vector<uint8_t> zeros(kStreamChunk, 0);
  return zeros.data();
}

// The stream past a skipped hole: from stream offset `at` on, the file's offset is the
// stream's plus `shift`.
struct Skip {
  uint64_t at;
  uint64_t shift;
};

// Matches of a stream with skipped holes, put in the file's offsets: a match keeps its length
// and moves by the shift of the last skip at or before its start (one that straddles a skip
// lies in zeros either way). Anchored signatures were judged by the stream's offsets, which
// are the file's only before the first skip: their matches past it are dropped and their
// places past it compared here, at the file's own offset (origin + signature offset).
void PlaceMatches(const Database& db, int fd, off_t origin, uint64_t covered, const std::vector<Skip>& skips,
                  const ScanOptions& options, std::vector<Match>* matches) {
  // skips must not be empty, and its entries ascend because they were added while reading forward.
  const uint64_t first = skips.front().at;
  std::vector<Match> kept;
  for (Match m : *matches) {
    if (m.sig->anchored && m.end > first) continue;
    uint64_t shift = 0;
    // The last skip that fits wins. With skips {1000, +50000} and {3000, +90000}, a match at 3500
    // moves to 93500 and one at 500 stays.
    for (const Skip& k : skips)
      if (k.at <= m.start) shift = k.shift;
    m.start += shift;
    m.end += shift;
    kept.push_back(m);
  }
  *matches = std::move(kept);
  // base stays 0, as the ids below already count over the whole set.
  MatchContext c{&db.Signatures(), &options, matches};
  std::vector<uint8_t> window;
  for (uint32_t id : db.AnchoredFileSignatures()) {
    if (matches->size() >= std::max<size_t>(1, options.maxMatches)) break;
    const ptn::Signature& s = *db.Signatures()[id];
    const uint64_t end = uint64_t(s.offset) + s.bytes.size();
    // Places that end by the first skip were judged correctly by the stream. Those beyond covered
    // lie past the scanned part and must not be reported.
    if (end <= first || end > covered) continue;
    window.resize(s.bytes.size());
    size_t got = 0;
    while (got < window.size()) {
      // Reads at the file's own offset without moving the descriptor's position.
      ssize_t k = ::pread(fd, window.data() + got, window.size() - got, origin + off_t(s.offset + got));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      got += size_t(k);
    }
    if (got < window.size()) continue;
    bool same = true;
    for (size_t i = 0; i < window.size() && same; ++i) same = ((window[i] ^ s.bytes[i]) & s.MaskAt(i)) == 0;
    // Goes through OnMatch so that the spyware options apply here as well.
    if (same) OnMatch(id, 0, end, 0, &c);
  }
  std::sort(matches->begin(), matches->end(), [](const Match& a, const Match& b) { return a.start < b.start; });
}

}  // namespace

// Small regular files are read whole and scanned as one block; larger ones, pipes and devices go
// through a ScanStream in chunks. known spares the fstat when the caller already has its result.
ScanResult ScanFd(const Database& db, int fd, const ScanOptions& options, const struct stat* known) {
  ScanResult r;
  struct stat st;
  if (known) {
    st = *known;
  } else if (::fstat(fd, &st) != 0) {
    r.error = errno;
    return r;
  }
  const bool regular = S_ISREG(st.st_mode);
  if (regular) r.size = uint64_t(st.st_size);
  bool any = false;
  for (const auto& part : db.parts_) any |= part->stream[0] || part->stream[1] || part->anchors;
  if (!any) return r;  // nothing to look for in files
  uint64_t limit = options.maxBytes ? options.maxBytes : UINT64_MAX;
  std::vector<uint8_t>& buf = t_scratch.buffer;
  if (regular && r.size <= kBlockScanLimit) {
    size_t want = size_t(std::min<uint64_t>(r.size, limit));
    // The extra byte shows whether there is more than wanted. The minimum size spares a thread
    // that scans many small files from growing the buffer again and again.
    if (buf.size() < want + 1) buf.resize(std::max<size_t>(want + 1, 64u << 10));
    // One read for the whole file; a file that grew since fstat is read up to the buffer.
    size_t got = 0;
    while (got < want + 1) {
      ssize_t k = ::read(fd, buf.data() + got, want + 1 - got);
      if (k < 0) {
        if (errno == EINTR) continue;
        r.error = errno;
        return r;
      }
      if (k == 0) break;
      got += size_t(k);
      // A regular file reads short only at its end: a read that stops at exactly the size
      // fstat gave has reached it, and asking again would only confirm that.
      if (got == want && want == r.size) break;
    }
    bool more = got > want;
    if (more) got = want;
    ScanResult b = ScanBuffer(db, buf.data(), got, options, ptn::Target::File);
    b.size = std::max<uint64_t>(r.size, got);
    // Tells the two reasons for extra data apart: with a limit of 40 on a 100-byte file, byte 41
    // means a cut by the limit; without a limit it means the file grew.
    b.truncated = more && options.maxBytes && got >= options.maxBytes;
    if (more && !b.truncated) {
      // It grew beyond the block limit while being read: stream it from the start instead.
      if (::lseek(fd, 0, SEEK_SET) == 0) goto stream;
    }
    return b;
  }
stream: {
  // An aliasing pointer that owns nothing. It only fits the constructor's parameter, and the
  // caller's reference outlives the local stream.
  std::shared_ptr<const Database> alias(std::shared_ptr<const Database>(), &db);
  ScanOptions unlimited = options;
  unlimited.maxBytes = 0;  // the limit is kept here, in the file's own offsets
  ScanStream s(alias, unlimited);
  if (buf.size() < kStreamChunk) buf.resize(kStreamChunk);
  // A regular file is read by offset from where it stood, its holes found with SEEK_DATA and
  // SEEK_HOLE; anything else (a pipe, a device) is read as it comes.
  const off_t origin = regular ? ::lseek(fd, 0, SEEK_CUR) : off_t(-1);
  bool sparse = origin >= 0;
  // No match is longer than this, so that many zeros at each end of a hole hold whatever reaches
  // in from outside.
  const uint64_t side = std::max<size_t>(db.MaxLength(), 1);
  std::vector<Skip> skips;
  uint64_t pos = 0;  // bytes of the file covered, from origin
  uint64_t fed = 0;  // bytes given to the stream
  bool stop = false, truncated = false;
  int error = 0;
  // Gives bytes to the stream and advances both counters, cutting at the limit: with limit 100 and
  // pos 90, 20 bytes become 10 and reading stops. A false return from Feed also stops it.
  auto feed = [&](const uint8_t* p, size_t n) {
    if (pos + n > limit) {
      n = size_t(limit - pos);
      truncated = stop = true;
    }
    if (n && !s.Feed(p, n)) stop = true;
    pos += n;
    fed += n;
  };
  auto zeros = [&](uint64_t n) {
    while (n && !stop) {
      const size_t piece = size_t(std::min<uint64_t>(n, kStreamChunk));
      feed(ZeroChunk(), piece);
      n -= piece;
    }
  };
  // A hole of n bytes: short ones are scanned as the zeros they read as; a long one as its
  // first and last `side` zeros, which hold every match that lies in or reaches into it.
  uint64_t unread = 0;
  auto hole = [&](uint64_t n) {
    if (n > limit - pos) n = limit - pos, truncated = true;
    // Skipping pays only when it saves more than a chunk of zeros.
    if (n <= 2 * side + kStreamChunk) {
      zeros(n);
    } else {
      zeros(side);
      if (stop) return;
      // Only pos moves over the middle, and from here on it runs ahead of fed. With side 100 and a
      // long enough hole of 10,000,000 bytes at pos = fed = 5000, the skip is {5100, 9,999,800}.
      // The shift is pos - fed, so it already includes earlier skips.
      pos += n - 2 * side;
      unread += n - 2 * side;
      skips.push_back({fed, pos - fed});
      zeros(side);
    }
    if (truncated) stop = true;
  };
  // Alternates between the next data and the next hole, going on from pos each time. Leaving it
  // with sparse false hands over to the plain loop below at the same pos.
  while (sparse && !stop) {
    const off_t at = origin + off_t(pos);
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      // ENXIO also comes when at is the end of the file, which the comparison with eof tells from
      // a trailing hole.
      if (errno == ENXIO) {  // nothing but a hole up to the end
        const off_t eof = ::lseek(fd, 0, SEEK_END);
        if (eof > at) hole(uint64_t(eof - at));
        break;
      }
      sparse = false;  // holes cannot be found here: read on plainly
      break;
    }
    if (data > at) {
      hole(uint64_t(data - at));
      continue;
    }
    const off_t holeAt = ::lseek(fd, at, SEEK_HOLE);
    // The end of a file counts as a hole, so data at this offset must yield a larger one. Without
    // progress the loop would never end.
    if (holeAt <= at) {
      sparse = false;
      break;
    }
    while (!stop && origin + off_t(pos) < holeAt) {
      // Stops at the end of the data run, so the hole behind it is left to hole().
      const size_t want = size_t(std::min<uint64_t>(kStreamChunk, uint64_t(holeAt - origin) - pos));
      ssize_t k = ::pread(fd, buf.data(), want, origin + off_t(pos));
      if (k < 0) {
        if (errno == EINTR) continue;
        error = errno ? errno : EIO;
        stop = true;
        break;
      }
      if (k == 0) {  // it shrank while being read: its end is here
        stop = true;
        break;
      }
      feed(buf.data(), size_t(k));
    }
  }
  // For descriptors without a position, and for files whose holes cannot be found. After a switch
  // from the loop above, pread goes on at pos and nothing is fed twice.
  while (!sparse && !stop) {
    ssize_t k = origin >= 0 ? ::pread(fd, buf.data(), kStreamChunk, origin + off_t(pos))
                            : ::read(fd, buf.data(), kStreamChunk);
    if (k < 0) {
      if (errno == EINTR) continue;
      error = errno ? errno : EIO;
      break;
    }
    if (k == 0) break;
    feed(buf.data(), size_t(k));
  }
  // pread leaves the position alone and the hole searches move it, so it is set to just behind the
  // covered bytes.
  if (origin >= 0) ::lseek(fd, origin + off_t(pos), SEEK_SET);
  // Must come before PlaceMatches, because closing the streams can still report matches.
  ScanResult f = s.Finish();
  if (!skips.empty()) PlaceMatches(db, fd, origin, pos, skips, options, &f.matches);
  f.error = error;
  f.size = std::max<uint64_t>(r.size, pos);
  // Skipped middles of holes count as scanned; unread says how many bytes those were.
  f.scanned = pos;
  f.truncated = truncated;
  f.unread = unread;
  return f;
}
}

// Kept behind a pointer, so that its address, which the callbacks receive, and that of the match
// list stay the same for the life of the stream.
struct ScanStream::Context {
  MatchContext match;
  ScanResult result;
};

// Opens one Vectorscan stream for each database the options call for and notes the anchor indexes.
// db_ shares ownership, so the databases stay alive while streams on them are open. A failure
// shows as an error in the result, and Feed then refuses data.
ScanStream::ScanStream(std::shared_ptr<const Database> db, const ScanOptions& options)
    : db_(std::move(db)), options_(options), ctx_(new Context) {
  ctx_->match = MatchContext{&db_->sigs_, &options_, &ctx_->result.matches};
  for (size_t i = 0; i < db_->parts_.size(); ++i) {
    const CompiledPattern& part = *db_->parts_[i];
    if (part.allSpyware && !options_.spyware) continue;
    for (const hs_database_t* hdb : part.stream) {
      if (!hdb) continue;
      hs_stream* st = nullptr;
      if (hs_open_stream(hdb, 0, &st) != HS_SUCCESS) {
        ctx_->result.error = ENOMEM;
        done_ = true;
        return;
      }
      streams_.push_back({hdb, st, db_->base_[i]});
    }
    if (part.anchors) {
      indexed_.push_back({part.anchors.get(), db_->base_[i]});
      // The longest indexed signature decides how many bytes are carried from chunk to chunk.
      carry_max_ = std::max(carry_max_, part.anchors->MaxLength());
    }
  }
  // With nothing to look for, the first Feed already tells the caller to stop.
  if (streams_.empty() && indexed_.empty()) done_ = true;
}

// Closes streams that Finish has not closed. Without a callback nothing is reported, and a null
// scratch is allowed.
ScanStream::~ScanStream() {
  for (Open& o : streams_) {
    if (!o.stream) continue;
    hs_scratch_t* scratch = t_scratch.For(*db_, o.db);
    hs_close_stream(o.stream, scratch, nullptr, nullptr);
  }
}

// Scans the next bytes of the stream; returns false once more data would change nothing, after
// enough matches, an error or the limit. size counts all bytes offered, scanned those looked at.
// Calls must come in stream order and before Finish, which closes the streams.
bool ScanStream::Feed(const void* data, size_t size) {
  ScanResult& r = ctx_->result;
  r.size += size;
  if (done_) return false;
  size_t n = size;
  if (options_.maxBytes && r.scanned + n > options_.maxBytes) {
    n = size_t(options_.maxBytes - r.scanned);
    r.truncated = true;
  }
  const char* p = static_cast<const char*>(data);
  // Block sizes are 32-bit in the scan call.
  while (n > 0 && !done_) {
    unsigned piece = unsigned(std::min<size_t>(n, 1u << 30));
    if (!indexed_.empty()) {
      // The chunk behind the stream's last bytes, so a signature across the boundary is whole.
      carry_.insert(carry_.end(), p, p + piece);
      for (const Indexed& x : indexed_) {
        ctx_->match.base = x.base;
        if (!x.index->Scan(carry_.data(), carry_.size(), carry_at_, &ctx_->match)) {
          done_ = true;
          break;
        }
      }
      if (carry_.size() > carry_max_) {
        // carry_at_ is the stream offset of carry_[0] and must move with the erase, or reported
        // offsets would be wrong. With 4396 bytes and a maximum of 300, 4096 are dropped and
        // carry_at_ grows by 4096.
        const size_t drop = carry_.size() - carry_max_;
        carry_.erase(carry_.begin(), carry_.begin() + long(drop));
        carry_at_ += drop;
      }
    }
    for (Open& o : streams_) {
      if (done_) break;
      // Scratch belongs to the calling thread, so it is looked up at each call and not kept in the
      // stream.
      hs_scratch_t* scratch = t_scratch.For(*db_, o.db);
      if (!scratch) {
        r.error = ENOMEM;
        done_ = true;
        return false;
      }
      ctx_->match.base = o.base;
      hs_error_t e = hs_scan_stream(o.stream, p, piece, 0, scratch, OnMatch, &ctx_->match);
      if (e == HS_SCAN_TERMINATED) done_ = true;
      else if (e != HS_SUCCESS) {
        r.error = EIO;
        done_ = true;
      }
    }
    r.scanned += piece;
    p += piece;
    n -= piece;
  }
  if (r.truncated) done_ = true;
  return !done_;
}

// Closes the streams, sorts the matches and returns a copy of the result. Later calls only return
// it again.
ScanResult ScanStream::Finish() {
  if (!finished_) {
    finished_ = true;
    const bool enough = ctx_->result.matches.size() >= std::max<size_t>(1, options_.maxMatches);
    for (Open& o : streams_) {
      if (!o.stream) continue;
      hs_scratch_t* scratch = t_scratch.For(*db_, o.db);
      ctx_->match.base = o.base;
      // Closing delivers matches that depend on the end of the data. A callback needs a scratch,
      // and is withheld when the limit was reached, as it would add matches beyond it.
      const bool report = scratch && !enough && ctx_->result.matches.size() < std::max<size_t>(1, options_.maxMatches);
      hs_close_stream(o.stream, scratch, report ? OnMatch : nullptr, &ctx_->match);
      // Tells the destructor that this stream is already closed.
      o.stream = nullptr;
    }
    std::sort(ctx_->result.matches.begin(), ctx_->result.matches.end(),
              [](const Match& a, const Match& b) { return a.start < b.start; });
  }
  return ctx_->result;
}

// Takes one match out per round and scans again, because a removal shifts later offsets and can
// join bytes into a new match. Returns true once a scan finds nothing. After false the content may
// already be partly changed.
bool CleanContent(const Database& db, std::vector<uint8_t>* content, ptn::Target target, const ScanOptions& options) {
  ScanOptions o = options;
  // The whole content must be seen, whatever limit the caller scans with.
  o.maxBytes = 0;
  o.maxMatches = 64;
  for (int round = 0; round < 64; ++round) {
    ScanResult r = ScanBuffer(db, content->data(), content->size(), o, target);
    if (r.error) return false;
    if (!r.infected()) return true;
    // Checked before the content is touched in this round, so one signature that cannot be cleaned
    // ends the attempt.
    for (const Match& m : r.matches)
      if (!m.sig->cleanable) return false;
    const Match& m = r.matches.front();
    if (m.end > content->size() || m.start > m.end) return false;
    // File content becomes shorter: removing 10 to 20 from 100 bytes leaves 90. Other targets keep
    // their length and get zeros.
    if (target == ptn::Target::File) {
      content->erase(content->begin() + long(m.start), content->begin() + long(m.end));
    } else {
      std::fill(content->begin() + long(m.start), content->begin() + long(m.end), uint8_t(0));
    }
  }
  return false;
}

// ---- Engine ----------------------------------------------------------------------------
Engine::Engine() {
  std::string error;
  current_ = Database::Build({}, &error);
}

Engine::~Engine() = default;

// The copy keeps its database alive even if a load or Unload replaces it meanwhile.
std::shared_ptr<const Database> Engine::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

namespace {

// Returns the 32 raw bytes of the digest, not hex text.
std::string Sha256(const void* data, size_t n) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(data), n, md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

constexpr char kCacheMagic[8] = {'O', 'R', 'V', 'K', 'C', 'A', 'C', '2'};

// A compiled database holds the bytes of its literals as they are, so the cache (beside the
// patterns, in a folder that is scanned like any other) stores its payload XORed with a key
// stream: otherwise it would match the very signatures it was compiled from.
void Scramble(std::string* data, size_t from) {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  size_t i = from;
  for (; i + 8 <= data->size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    uint64_t v;
    std::memcpy(&v, data->data() + i, 8);
    v ^= x;
    std::memcpy(data->data() + i, &v, 8);
  }
  // One more step covers the last 0 to 7 bytes, lowest byte first: three left over take bits 0-7,
  // 8-15 and 16-23.
  x ^= x << 13, x ^= x >> 7, x ^= x << 17;
  for (size_t k = 0; i < data->size(); ++i, ++k) (*data)[i] = char((*data)[i] ^ char(x >> (8 * k)));
}
constexpr const char* kCacheSuffix = ".hsdb";

// Only this process's user may have written it: owned by it and writable by no one else.
bool OwnedAndPrivate(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// "a" gives ".", "/a" gives "/" and "/x/a" gives "/x".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The folder matters as well as the file: whoever can write to it can put another file under the
// cache's name.
bool TrustedFolder(const std::string& folder) {
  struct stat st;
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && OwnedAndPrivate(st);
}

// The compiled form cached for exactly these pattern bytes, or null (no cache, another
// pattern's, damaged, another engine build, or a file someone else could have written).
std::shared_ptr<const CompiledPattern> LoadCache(const std::string& cache, const std::string& key,
                                                 const std::shared_ptr<const ptn::Pattern>& pattern) {
  if (!TrustedFolder(FolderOf(cache))) return nullptr;
  // O_NOFOLLOW refuses a symbolic link, and the checks below use fstat on the open descriptor, so
  // they concern the very file that is read.
  int fd = ::open(cache.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st;
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && OwnedAndPrivate(st) && st.st_size > 0 &&
      uint64_t(st.st_size) < (uint64_t(4) << 30)) {
    data.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      ssize_t k = ::read(fd, data.data() + got, data.size() - got);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      got += size_t(k);
    }
    // A short read counts as no cache; the cleared data fails the length test below.
    if (got != data.size()) data.clear();
  }
  ::close(fd);
  // 8 + 2 * 32 = 72: the magic at 0, the key at 8, the payload's digest at 40 and the payload from
  // 72.
  const size_t head = sizeof kCacheMagic + 2 * SHA256_DIGEST_LENGTH;
  if (data.size() < head || std::memcmp(data.data(), kCacheMagic, sizeof kCacheMagic) != 0) return nullptr;
  if (data.compare(sizeof kCacheMagic, SHA256_DIGEST_LENGTH, key) != 0) return nullptr;
  // The digest is over the payload as stored, so it is compared before Scramble undoes the key
  // stream.
  if (data.compare(sizeof kCacheMagic + SHA256_DIGEST_LENGTH, SHA256_DIGEST_LENGTH,
                   Sha256(data.data() + head, data.size() - head)) != 0)
    return nullptr;
  Scramble(&data, head);
  return CompiledPattern::Load(pattern, data.substr(head));
}

// Writes the cache through a private temporary file; caches whose pattern is gone are removed.
void StoreCache(const std::string& cache, const std::string& key, const CompiledPattern& compiled) {
  // Failures here are silent, as a missing cache only costs a compilation at the next load.
  const std::string folder = FolderOf(cache);
  if (!TrustedFolder(folder)) return;
  std::string payload;
  if (!compiled.Serialize(&payload)) return;
  std::string data(kCacheMagic, sizeof kCacheMagic);
  data += key;
  // Taken before the digest's place is added, hence 40 + 32 = 72, the same as in LoadCache.
  const size_t head = data.size() + SHA256_DIGEST_LENGTH;
  data += std::string(SHA256_DIGEST_LENGTH, '\0');
  data += payload;
  Scramble(&data, head);
  data.replace(sizeof kCacheMagic + SHA256_DIGEST_LENGTH, SHA256_DIGEST_LENGTH,
               Sha256(data.data() + head, data.size() - head));
  // The process id keeps processes apart, and a leftover of that name is removed because O_EXCL
  // would fail on it.
  const std::string tmp = cache + ".tmp" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  size_t put = 0;
  while (put < data.size()) {
    ssize_t k = ::write(fd, data.data() + put, data.size() - put);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    put += size_t(k);
  }
  // Flushed before the rename, so that the final name does not come to stand for unwritten data
  // after a crash.
  const bool ok = put == data.size() && ::fsync(fd) == 0;
  ::close(fd);
  // rename replaces an old cache in one step, so a reader opens either the old file or the new
  // one.
  if (!ok || ::rename(tmp.c_str(), cache.c_str()) != 0) ::unlink(tmp.c_str());
  if (DIR* d = ::opendir(folder.c_str())) {
    const size_t sl = std::strlen(kCacheSuffix);
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() <= sl || name.compare(name.size() - sl, sl, kCacheSuffix) != 0) continue;
      struct stat st;
      // Stripping the suffix gives the pattern's path: "a.ptn.hsdb" goes when "a.ptn" does not
      // exist. Other stat errors prove nothing, and the cache stays.
      if (::stat((folder + "/" + name.substr(0, name.size() - sl)).c_str(), &st) != 0 && errno == ENOENT)
        ::unlink((folder + "/" + name).c_str());
    }
    ::closedir(d);
  }
}

}  // namespace

// StoreCache finds a cache's pattern by cutting this suffix off again, so the pattern's full name
// must stay in front.
std::string CachePathOf(const std::string& patternHostPath) { return patternHostPath + kCacheSuffix; }

// load_mu_ is held throughout, so two loads cannot both build on the same old set and lose one
// another's pattern. mu_ is taken only for short steps, so Current() need not wait for a
// compilation. After a failure the database in use is unchanged.
bool Engine::LoadPatternFile(const std::string& hostPath, int* status, std::string* error) {
  std::lock_guard<std::mutex> load(load_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_file_ = hostPath;
  }
  auto p = std::make_shared<ptn::Pattern>();
  int st = 0;
  std::vector<uint8_t> bytes;
  if (!ptn::ReadFile(hostPath, p.get(), error, &st, &bytes)) {
    if (status) *status = st;
    return false;
  }
  std::shared_ptr<const ptn::Pattern> pattern = std::move(p);
  // The compiled form: from the cache beside the pattern when it was built from these very
  // bytes, else compiled now (and cached). Only this family's pattern is compiled; the other
  // family's compiled form is kept as it is.
  const std::string key = Sha256(bytes.data(), bytes.size());
  // Only the key is needed from here on, so the file's bytes are released before the compilation.
  bytes = {};
  const std::string cache = CachePathOf(hostPath);
  std::shared_ptr<const CompiledPattern> compiled = LoadCache(cache, key, pattern);
  last_from_cache_ = compiled != nullptr;
  if (!compiled) {
    compiled = CompiledPattern::Compile(pattern, error);
    if (!compiled) {
      if (status) *status = ptn::kStatusMalformed;
      *error = hostPath + ": " + *error;
      return false;
    }
    StoreCache(cache, key, *compiled);
  }
  std::vector<std::shared_ptr<const CompiledPattern>> parts;
  for (const auto& old : Current()->Parts())
    if (old->pattern->family != pattern->family) parts.push_back(old);
  parts.push_back(std::move(compiled));
  // Assembled before mu_ is taken; the lock covers just the swap.
  std::shared_ptr<const Database> db = Database::Assemble(std::move(parts));
  std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(db);
  if (status) *status = 0;
  return true;
}

// Puts an empty database in place of the current one. The last file's path is kept.
void Engine::Unload() {
  std::string error;
  std::shared_ptr<const Database> db = Database::Build({}, &error);
  std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(db);
}

// The path of the last load attempted, whether or not it succeeded.
std::string Engine::LastPatternFile() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_file_;
}

}  // namespace orvik::engine
