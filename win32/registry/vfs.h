// The hive's SQLite file layer (the platform's own, writing each write-ahead log frame in one
// system call instead of two).
#pragma once

#include <sqlite3.h>

namespace w32::reg {

// Registers the layer once; its name for sqlite3_open_v2, or null when it is unavailable (the
// platform's default layer is then used).
const char* HiveVfs();

}  // namespace w32::reg
