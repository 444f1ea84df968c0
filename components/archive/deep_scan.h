// A file's scan with its compressed layers: the engine over the file's own bytes, then over
// every entry the archive walk hands over, each streamed through its own ScanStream (bounded
// memory whatever the entry's size). What the filter turns into notification packets: the
// outer result, the inner detections with their locations in walk order, and the problems.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "engine.h"

namespace orvik::archive {

struct InnerDetection {
  Location where;
  engine::ScanResult result;
};

struct ProblemReport {
  Location where;
  Problem problem;
  std::string detail;
};

struct DeepScanResult {
  engine::ScanResult outer;             // the file on disk as it is
  std::vector<InnerDetection> inner;    // infected entries, in walk order
  std::vector<ProblemReport> problems;  // limits, damage, encryption
  WalkResult walk;
  std::shared_ptr<const engine::Database> db;  // keeps the matches' signatures valid
  bool infected() const { return outer.infected() || !inner.empty(); }
};

// Scans the file behind fd (from offset 0; the offset is moved). limits.layers 0: the file's
// own bytes only (limits.ole_layers 0 as well). cancelled (optional) is polled between blocks of the walk.
DeepScanResult ScanDeep(std::shared_ptr<const engine::Database> db, int fd,
                        const std::string& disk_name, const engine::ScanOptions& options, const Limits& limits,
                        std::function<bool()> cancelled = {});

// The same for a file's whole content already in memory (the filter's probe buffer): the
// engine over the buffer, then the walk only when its first bytes are a container's. fd
// (optional): the file the buffer was read from, for files beside it (WalkMemory).
DeepScanResult ScanDeepMemory(std::shared_ptr<const engine::Database> db, const void* data, size_t size,
                              const std::string& disk_name, const engine::ScanOptions& options, const Limits& limits,
                              std::function<bool()> cancelled = {}, int fd = -1);

}  // namespace orvik::archive
