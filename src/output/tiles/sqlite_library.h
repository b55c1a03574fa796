// SQLite, which MBTiles files are: loaded when the first one is opened (the
// Linux program, so that no other run waits for it), or linked in (the
// Windows program, which needs no DLL beside it).
#ifndef QUORVEL_SQLITE_LIBRARY_H
#define QUORVEL_SQLITE_LIBRARY_H

#if defined(QUORVEL_SQLITE)
#include <sqlite3.h>

struct SqliteLibrary {
    decltype(&sqlite3_open_v2) open_v2 = nullptr;
    decltype(&sqlite3_close) close = nullptr;
    decltype(&sqlite3_exec) exec = nullptr;
    decltype(&sqlite3_prepare_v2) prepare_v2 = nullptr;
    decltype(&sqlite3_bind_int64) bind_int64 = nullptr;
    decltype(&sqlite3_bind_blob) bind_blob = nullptr;
    decltype(&sqlite3_bind_text) bind_text = nullptr;
    decltype(&sqlite3_step) step = nullptr;
    decltype(&sqlite3_reset) reset = nullptr;
    decltype(&sqlite3_finalize) finalize = nullptr;
    decltype(&sqlite3_errmsg) errmsg = nullptr;
    bool loaded = false;
};

// The library's functions; `loaded` false where the system has none.
const SqliteLibrary& sqlite_library();
#endif

#endif
