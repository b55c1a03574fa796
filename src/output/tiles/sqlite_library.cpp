// SQLite's functions, from the library loaded at the first MBTiles file or
// from the one linked in.
#include "output/tiles/sqlite_library.h"

#if defined(QUORVEL_SQLITE)
#if !defined(QUORVEL_SQLITE_LINKED)
#include "platform/shared_library.h"
#endif

#include <mutex>

// Fills one process-wide table of SQLite function pointers on the first call and returns that same
// table on each later one. A linked-in build takes the addresses directly; otherwise they are
// looked up by name in the shared library. Callers must check `loaded` before calling through the
// table, since without it some or all of the pointers may be null.
const SqliteLibrary& sqlite_library()
{
    static SqliteLibrary library;
    static std::once_flag once;
    // Threads that arrive during the first call wait here until the table is filled. A failed load
    // returns normally, so it counts as done and is not tried again.
    std::call_once(once, [] {
        SqliteLibrary& l = library;
#if defined(QUORVEL_SQLITE_LINKED)
        l.open_v2 = sqlite3_open_v2;
        l.close = sqlite3_close;
        l.exec = sqlite3_exec;
        l.prepare_v2 = sqlite3_prepare_v2;
        l.bind_int64 = sqlite3_bind_int64;
        l.bind_blob = sqlite3_bind_blob;
        l.bind_text = sqlite3_bind_text;
        l.step = sqlite3_step;
        l.reset = sqlite3_reset;
        l.finalize = sqlite3_finalize;
        l.errmsg = sqlite3_errmsg;
        l.loaded = true;
#else
        void* handle = load_shared_library({"libsqlite3.so.0"});
        if (!handle)
            return;
        // The chain stops at the first symbol not found, so `loaded` is true only when every
        // lookup succeeded.
        l.loaded = find_symbol(handle, "sqlite3_open_v2", l.open_v2) && find_symbol(handle, "sqlite3_close", l.close) &&
                   find_symbol(handle, "sqlite3_exec", l.exec) &&
                   find_symbol(handle, "sqlite3_prepare_v2", l.prepare_v2) &&
                   find_symbol(handle, "sqlite3_bind_int64", l.bind_int64) &&
                   find_symbol(handle, "sqlite3_bind_blob", l.bind_blob) &&
                   find_symbol(handle, "sqlite3_bind_text", l.bind_text) && find_symbol(handle, "sqlite3_step", l.step) &&
                   find_symbol(handle, "sqlite3_reset", l.reset) &&
                   find_symbol(handle, "sqlite3_finalize", l.finalize) &&
                   find_symbol(handle, "sqlite3_errmsg", l.errmsg);
#endif
    });
    return library;
}
#endif
