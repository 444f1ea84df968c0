// The hive's SQLite file layer (the platform's own, writing each write-ahead log frame in one
// system call instead of two, and keeping a checksum in every page of the database file).
#pragma once

#include <sqlite3.h>

namespace w32::reg {

// Bytes at the end of each page of the hive kept for the page's checksum (set as the file's
// reserved bytes when it is created; a file without them is read unchecked).
constexpr int kPageChecksumBytes = 8;

// Registers the layer once; its name for sqlite3_open_v2, or null when it is unavailable (the
// platform's default layer is then used).
const char* HiveVfs();

// Whether the write-ahead log of `db` holds committed transactions that recovery would drop
// (a frame that fails its checksum with commit frames of the same log after it, or a header
// that fails its own). A log cut inside its last frames is not damage. The caller keeps
// writers out while it looks.
bool HiveLogDamaged(sqlite3* db);

}  // namespace w32::reg
