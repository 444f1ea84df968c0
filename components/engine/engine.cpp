#include "engine.h"

#include <hs/hs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvik::engine {
namespace {

std::atomic<uint64_t> g_generation{0};

// One scratch per thread, grown to suit every database the thread scans with. Growing it
// costs a check of the database, so the thread remembers the database it last grew it for:
// (builder, generation) names a database uniquely even when two images carry this code.
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  const void* origin = nullptr;
  uint64_t generation = 0;
  std::vector<uint8_t> buffer;  // file contents of block scans and stream chunks
  ~ThreadScratch() {
    if (scratch) hs_free_scratch(scratch);
  }
  hs_scratch_t* For(const Database& db, const hs_database_t* hdb) {
    if (scratch && origin == db.Origin() && generation == db.Generation()) return scratch;
    if (hs_alloc_scratch(hdb, &scratch) != HS_SUCCESS) return nullptr;
    // Suitable for every database of this set, so the next scan with it skips the check.
    for (const hs_database_t* other : db.HsDatabases())
      if (other && other != hdb && hs_alloc_scratch(other, &scratch) != HS_SUCCESS) return nullptr;
    origin = db.Origin();
    generation = db.Generation();
    return scratch;
  }
};
thread_local ThreadScratch t_scratch;

struct MatchContext {
  const std::vector<const ptn::Signature*>* sigs;
  const ScanOptions* options;
  std::vector<Match>* matches;
};

bool Excluded(const ScanOptions& o, const std::string& name) {
  if (!o.excludedSpyware) return false;
  for (const std::string& n : *o.excludedSpyware)
    if (n == name) return true;
  return false;
}

int OnMatch(unsigned int id, unsigned long long, unsigned long long to, unsigned int, void* context) {
  MatchContext* c = static_cast<MatchContext*>(context);
  if (id >= c->sigs->size()) return 0;
  const ptn::Signature* sig = (*c->sigs)[id];
  if (sig->IsSpyware() && (!c->options->spyware || Excluded(*c->options, sig->name))) return 0;
  for (const Match& m : *c->matches)
    if (m.id == id) return 0;
  Match m;
  m.id = id;
  m.sig = sig;
  m.end = to;
  m.start = to >= sig->bytes.size() ? to - sig->bytes.size() : 0;
  c->matches->push_back(m);
  return c->matches->size() >= std::max<size_t>(1, c->options->maxMatches) ? 1 : 0;
}

std::string Expression(const ptn::Signature& s) {
  static const char digits[] = "0123456789abcdef";
  std::string e;
  e.reserve(s.bytes.size() * 4);
  for (size_t i = 0; i < s.bytes.size(); ++i) {
    if (s.mask[i] == 0) {
      e += '.';
    } else {
      e += "\\x";
      e += digits[s.bytes[i] >> 4];
      e += digits[s.bytes[i] & 15];
    }
  }
  return e;
}

bool Compile(const std::vector<const ptn::Signature*>& sigs, const std::vector<uint32_t>& ids, unsigned mode,
             hs_database_t** out, std::string* error) {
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
    flags.push_back(HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH);
    std::memset(&exts[i], 0, sizeof exts[i]);
    if (s.anchored) {
      exts[i].flags = HS_EXT_FLAG_MIN_OFFSET | HS_EXT_FLAG_MAX_OFFSET;
      exts[i].min_offset = exts[i].max_offset = uint64_t(s.offset) + s.bytes.size();
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    cexprs.push_back(exprs[i].c_str());
    pexts.push_back(&exts[i]);
  }
  hs_compile_error_t* err = nullptr;
  if (hs_compile_ext_multi(cexprs.data(), flags.data(), ids.data(), pexts.data(), unsigned(ids.size()), mode,
                           nullptr, out, &err) != HS_SUCCESS) {
    std::string which = err && err->expression >= 0 && size_t(err->expression) < ids.size()
                            ? sigs[ids[size_t(err->expression)]]->name
                            : std::string("?");
    *error = "signature " + which + " cannot be compiled: " + (err && err->message ? err->message : "unknown");
    if (err) hs_free_compile_error(err);
    *out = nullptr;
    return false;
  }
  return true;
}

}  // namespace

// ---- Database --------------------------------------------------------------------------
Database::~Database() {
  for (hs_database_t* d : block_)
    if (d) hs_free_database(d);
  if (stream_) hs_free_database(stream_);
}

std::shared_ptr<const Database> Database::Build(std::vector<ptn::Pattern> patterns, std::string* error) {
  std::shared_ptr<Database> db(new Database);
  db->patterns_ = std::move(patterns);
  std::sort(db->patterns_.begin(), db->patterns_.end(),
            [](const ptn::Pattern& a, const ptn::Pattern& b) { return a.family < b.family; });
  std::vector<uint32_t> ids[3];
  for (const ptn::Pattern& p : db->patterns_) {
    for (const ptn::VirusType& t : p.types) {
      if (t.minor) continue;
      bool seen = false;
      for (const ptn::VirusType& m : db->majors_) seen |= m.name == t.name;
      if (!seen) db->majors_.push_back(t);
    }
    for (const ptn::Signature& s : p.signatures) {
      ids[size_t(s.target)].push_back(uint32_t(db->sigs_.size()));
      db->sigs_.push_back(&s);
    }
  }
  for (int t = 0; t < 3; ++t)
    if (!Compile(db->sigs_, ids[t], HS_MODE_BLOCK, &db->block_[t], error)) return nullptr;
  if (!Compile(db->sigs_, ids[0], HS_MODE_STREAM, &db->stream_, error)) return nullptr;
  db->generation_ = ++g_generation;
  db->origin_ = &g_generation;
  return db;
}

const ptn::Pattern* Database::PatternOf(ptn::Family family) const {
  for (const ptn::Pattern& p : patterns_)
    if (p.family == family) return &p;
  return nullptr;
}

const ptn::VirusType* Database::FindType(const std::string& name) const {
  for (const ptn::Pattern& p : patterns_)
    if (const ptn::VirusType* t = p.FindType(name)) return t;
  return nullptr;
}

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
  if (options.maxBytes && n > options.maxBytes) {
    n = size_t(options.maxBytes);
    r.truncated = true;
  }
  r.scanned = n;
  hs_database_t* hdb = db.block_[size_t(target)];
  if (!hdb || n == 0) return r;
  hs_scratch_t* scratch = t_scratch.For(db, hdb);
  if (!scratch) {
    r.error = ENOMEM;
    return r;
  }
  MatchContext c{&db.sigs_, &options, &r.matches};
  hs_error_t e = hs_scan(hdb, static_cast<const char*>(data), unsigned(n), 0, scratch, OnMatch, &c);
  if (e != HS_SUCCESS && e != HS_SCAN_TERMINATED) r.error = EIO;
  std::sort(r.matches.begin(), r.matches.end(), [](const Match& a, const Match& b) { return a.start < b.start; });
  return r;
}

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
  if (!db.block_[0]) return r;  // nothing to look for in files
  uint64_t limit = options.maxBytes ? options.maxBytes : UINT64_MAX;
  std::vector<uint8_t>& buf = t_scratch.buffer;
  if (regular && r.size <= kBlockScanLimit) {
    size_t want = size_t(std::min<uint64_t>(r.size, limit));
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
    b.truncated = more && options.maxBytes && got >= options.maxBytes;
    if (more && !b.truncated) {
      // It grew beyond the block limit while being read: stream it from the start instead.
      if (::lseek(fd, 0, SEEK_SET) == 0) goto stream;
    }
    return b;
  }
stream: {
  std::shared_ptr<const Database> alias(std::shared_ptr<const Database>(), &db);
  ScanStream s(alias, options);
  if (buf.size() < kStreamChunk) buf.resize(kStreamChunk);
  uint64_t total = 0;
  for (;;) {
    ssize_t k = ::read(fd, buf.data(), kStreamChunk);
    if (k < 0) {
      if (errno == EINTR) continue;
      ScanResult f = s.Finish();
      f.error = errno ? errno : EIO;
      return f;
    }
    if (k == 0) break;
    total += uint64_t(k);
    if (!s.Feed(buf.data(), size_t(k))) break;
  }
  ScanResult f = s.Finish();
  f.size = std::max<uint64_t>(r.size, total);
  return f;
}
}

struct ScanStream::Context {
  MatchContext match;
  ScanResult result;
};

ScanStream::ScanStream(std::shared_ptr<const Database> db, const ScanOptions& options)
    : db_(std::move(db)), options_(options), ctx_(new Context) {
  ctx_->match = MatchContext{&db_->sigs_, &options_, &ctx_->result.matches};
  if (!db_->stream_) {
    done_ = true;
    return;
  }
  if (hs_open_stream(db_->stream_, 0, &stream_) != HS_SUCCESS) {
    stream_ = nullptr;
    ctx_->result.error = ENOMEM;
    done_ = true;
  }
}

ScanStream::~ScanStream() {
  if (stream_) {
    hs_scratch_t* scratch = t_scratch.For(*db_, db_->stream_);
    hs_close_stream(stream_, scratch, nullptr, nullptr);
  }
}

bool ScanStream::Feed(const void* data, size_t size) {
  ScanResult& r = ctx_->result;
  r.size += size;
  if (done_) return false;
  size_t n = size;
  if (options_.maxBytes && r.scanned + n > options_.maxBytes) {
    n = size_t(options_.maxBytes - r.scanned);
    r.truncated = true;
  }
  hs_scratch_t* scratch = t_scratch.For(*db_, db_->stream_);
  if (!scratch) {
    r.error = ENOMEM;
    done_ = true;
    return false;
  }
  const char* p = static_cast<const char*>(data);
  // Block sizes are 32-bit in the scan call.
  while (n > 0 && !done_) {
    unsigned piece = unsigned(std::min<size_t>(n, 1u << 30));
    hs_error_t e = hs_scan_stream(stream_, p, piece, 0, scratch, OnMatch, &ctx_->match);
    r.scanned += piece;
    p += piece;
    n -= piece;
    if (e == HS_SCAN_TERMINATED) done_ = true;
    else if (e != HS_SUCCESS) {
      r.error = EIO;
      done_ = true;
    }
  }
  if (r.truncated) done_ = true;
  return !done_;
}

ScanResult ScanStream::Finish() {
  if (!finished_) {
    finished_ = true;
    if (stream_) {
      hs_scratch_t* scratch = t_scratch.For(*db_, db_->stream_);
      hs_close_stream(stream_, scratch, scratch ? OnMatch : nullptr, &ctx_->match);
      stream_ = nullptr;
    }
    std::sort(ctx_->result.matches.begin(), ctx_->result.matches.end(),
              [](const Match& a, const Match& b) { return a.start < b.start; });
  }
  return ctx_->result;
}

bool CleanContent(const Database& db, std::vector<uint8_t>* content, ptn::Target target, const ScanOptions& options) {
  ScanOptions o = options;
  o.maxBytes = 0;
  o.maxMatches = 64;
  for (int round = 0; round < 64; ++round) {
    ScanResult r = ScanBuffer(db, content->data(), content->size(), o, target);
    if (r.error) return false;
    if (!r.infected()) return true;
    for (const Match& m : r.matches)
      if (!m.sig->cleanable) return false;
    const Match& m = r.matches.front();
    if (m.end > content->size() || m.start > m.end) return false;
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

std::shared_ptr<const Database> Engine::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

bool Engine::LoadPatternFile(const std::string& hostPath, int* status, std::string* error) {
  std::lock_guard<std::mutex> load(load_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_file_ = hostPath;
  }
  ptn::Pattern p;
  int st = 0;
  if (!ptn::ReadFile(hostPath, &p, error, &st)) {
    if (status) *status = st;
    return false;
  }
  std::vector<ptn::Pattern> patterns;
  for (const ptn::Pattern& old : Current()->Patterns())
    if (old.family != p.family) patterns.push_back(old);
  patterns.push_back(std::move(p));
  std::shared_ptr<const Database> db = Database::Build(std::move(patterns), error);
  if (!db) {
    if (status) *status = ptn::kStatusMalformed;
    *error = hostPath + ": " + *error;
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(db);
  if (status) *status = 0;
  return true;
}

void Engine::Unload() {
  std::string error;
  std::shared_ptr<const Database> db = Database::Build({}, &error);
  std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(db);
}

std::string Engine::LastPatternFile() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_file_;
}

}  // namespace orvik::engine
