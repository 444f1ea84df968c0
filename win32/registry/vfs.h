// The hive's SQLite file layer (the platform's own, writing each write-ahead log frame in one
// system call instead of two, and keeping a checksum in every page of the database file).
#pragma once

#include <sqlite3.h>

namespace w32::reg {

// Bytes at the end of each page of the hive kept for the page's checksum (set as the file's
// reserved bytes when it is created; a file without them is read unchecked).
constexpr int kPageChecksumBytes = 8;

// A file control of this layer (sqlite3_file_control on "main"): its argument points to a word
// (const uint32_t, shared by every process of the root) that is non-zero while the database
// file may hold pages another SQLite client wrote: a checksum that does not match its page is
// then not damage (that client kept the checksums of the pages it changed). Null: every
// checksum counts.
constexpr int kHiveUnstampedOp = 0x4f520001;

// Registers the layer once; its name for sqlite3_open_v2, or null when it is unavailable (the
// platform's default layer is then used).
const char* HiveVfs();

// The hive's files are read and synced only through the connection's own descriptors: closing
// any other descriptor of registry.db would drop every lock this process holds on it, the
// shared lock that tells a closing connection elsewhere that the log is still in use included.
// The reserved bytes per page the database header of `db` gives (-1: no header yet).
int HiveReserveBytes(sqlite3* db);
// Syncs the log and the database file of `db`: SQLITE_OK or the error.
int HiveSync(sqlite3* db);

// Whether the write-ahead log of `db` holds committed transactions that recovery would drop
// (a frame that fails its checksum with commit frames of the same log after it, or a header
// that fails its own). A log cut inside its last frames is not damage. The caller keeps
// writers out while it looks.
bool HiveLogDamaged(sqlite3* db);

}  // namespace w32::reg
