/*
 * Scans content with the engine first and then, if layers are allowed, walks it as a container and
 * scans what is inside. The walk calls back into EngineVisitor, which opens one Sink per entry;
 * the Sink streams the entry's bytes through the engine. Detections and problems are appended to
 * the caller's DeepScanResult in the order they come in. The visitor holds only a pointer to that
 * result, so the result must outlive the walk.
 */
#include "archive/deep_scan.h"

#include <unistd.h>

#include <algorithm>

namespace orvik::archive {
namespace {

class EngineVisitor : public Visitor {
 public:
  EngineVisitor(std::shared_ptr<const engine::Database> db, const engine::ScanOptions& o, DeepScanResult* r,
                std::function<bool()> cancelled)
      : db_(std::move(db)), options_(o), r_(r), cancelled_(std::move(cancelled)) {}

  class Sink : public EntrySink {
   public:
    Sink(EngineVisitor* v, Location where) : v_(v), where_(std::move(where)), stream_(v->db_, v->options_) {}
    bool Feed(const void* data, size_t size) override { return stream_.Feed(data, size); }
    // The completeness flag is ignored: an entry that was cut short is still finished, so a match
    // in the bytes that did arrive is recorded.
    void End(bool) override {
      engine::ScanResult res = stream_.Finish();
      if (res.infected()) v_->r_->inner.push_back({where_, std::move(res)});
    }

   private:
    EngineVisitor* v_;
    Location where_;
    engine::ScanStream stream_;
  };

  std::unique_ptr<EntrySink> Entry(const Location& where) override { return std::make_unique<Sink>(this, where); }
  void Report(const Location& where, Problem p, const std::string& detail) override {
    r_->problems.push_back({where, p, detail});
  }
  // An empty function means the scan cannot be cancelled.
  bool Cancelled() override { return cancelled_ && cancelled_(); }

 private:
  std::shared_ptr<const engine::Database> db_;
  engine::ScanOptions options_;
  DeepScanResult* r_;
  std::function<bool()> cancelled_;
};

}  // namespace

DeepScanResult ScanDeepMemory(std::shared_ptr<const engine::Database> db, const void* data, size_t size,
                              const std::string& disk_name, const engine::ScanOptions& options, const Limits& limits,
                              std::function<bool()> cancelled, int fd) {
  DeepScanResult r;
  r.db = db;
  if (!db) return r;
  r.outer = engine::ScanBuffer(*db, data, size, options, ptn::Target::File);
  // An error in the outer scan, or zero for both layer limits, leaves just the outer result; one
  // limit above zero is enough to walk.
  if ((limits.layers == 0 && limits.ole_layers == 0) || r.outer.error != 0) return r;
  if (!MayBeContainer(data, size, disk_name)) return r;  // the fast path: its first bytes decide
  EngineVisitor v(db, options, &r, std::move(cancelled));
  r.walk = WalkMemory(data, size, disk_name, limits, v, fd);
  return r;
}

DeepScanResult ScanDeep(std::shared_ptr<const engine::Database> db, int fd,
                        const std::string& disk_name, const engine::ScanOptions& options, const Limits& limits,
                        std::function<bool()> cancelled) {
  DeepScanResult r;
  r.db = db;
  if (!db) return r;
  // The descriptor's offset may be anywhere on entry, and the scan has to start at the first byte.
  lseek(fd, 0, SEEK_SET);
  r.outer = engine::ScanFd(*db, fd, options);
  if ((limits.layers == 0 && limits.ole_layers == 0) || r.outer.error != 0) return r;
  EngineVisitor v(db, options, &r, std::move(cancelled));
  r.walk = Walk(fd, disk_name, limits, v);
  return r;
}

}  // namespace orvik::archive
