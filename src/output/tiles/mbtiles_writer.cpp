// MBTiles: an SQLite database of a metadata table and a tiles table (rows
// counted from the south, as TMS counts them), written in one transaction
// into a file beside the name and renamed into place. Its pages are
// written in one fixed order (rows sorted, the index made after them, no
// journal), so that a set gives the same bytes at every run.
#include "output/tiles/sqlite_library.h"
#include "output/tiles/tile_set.h"
#include "output/tiles/tile_spool.h"
#include "platform/failure.h"
#include "platform/file_names.h"
#include "platform/image_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#if defined(QUORVEL_SQLITE)
namespace {

// The order rows go in: zoom, column, TMS row.
std::uint64_t row_key(int z, std::uint32_t x, std::uint32_t tms_row)
{
    return std::uint64_t(z) << 52 | std::uint64_t(x) << 26 | tms_row;
}

class MbtilesWriter : public TileSetWriter {
public:
    explicit MbtilesWriter(const std::string& name) : sqlite(sqlite_library()), file(0), spool(name, 1)
    {
        if (!sqlite.loaded)
            throw Failure(name + ": MBTiles are written with SQLite, whose library libsqlite3.so.0 is not "
                                 "installed (Debian: libsqlite3-0)");
        std::string why;
        // SQLite writes the file itself: it is made empty here (beside the
        // name, known to the signal handlers) and closed for SQLite to open.
        if (!file.open(name, buffer, sizeof buffer, why) || !file.finish(OnDisk::whenever))
            throw Failure(name + ": cannot be written (" + (why.empty() ? std::strerror(errno) : why) + ")");
    }

    ~MbtilesWriter() override { close(); }

    void add(int z, std::uint32_t x, std::uint32_t y, std::span<const unsigned char> png) override
    {
        if (z < 0 || z > 26 || y >> z != 0)
            spool.add(z, x, y, png, 0); // refused there, in the same words as every other tile outside
        spool.add(z, x, y, png, row_key(z, x, ((std::uint32_t{1} << z) - 1) - y));
    }

    void finish(const TileSetInfo& info) override
    {
        std::vector<SpooledTile>& tiles = spool.sorted();
        if (sqlite.open_v2(file.temporary().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            fail();
        // A fixed page size, no journal (the file is renamed into place only
        // whole), no other process's reads, the index's sorting in memory,
        // the file put on the disk at the commit, before the rename. 0x4d504258
        // is MBTiles' own application id.
        exec("PRAGMA page_size = 4096; PRAGMA journal_mode = OFF; PRAGMA locking_mode = EXCLUSIVE;"
             "PRAGMA synchronous = FULL; PRAGMA temp_store = MEMORY; PRAGMA application_id = 1297105496;"
             "BEGIN;"
             "CREATE TABLE metadata (name text, value text);"
             "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);");
        const std::pair<const char*, std::string> metadata[] = {
            {"name", info.name},
            {"description", info.description},
            {"format", "png"},
            {"type", "baselayer"},
            {"version", "1"},
            {"encoding", info.encoding},
            {"bounds", number_text(info.west) + "," + number_text(info.south) + "," + number_text(info.east) + "," +
                           number_text(info.north)},
            {"center", number_text(info.center_longitude) + "," + number_text(info.center_latitude) + "," +
                           number_text(info.center_zoom)},
            {"minzoom", number_text(info.min_zoom)},
            {"maxzoom", number_text(info.max_zoom)},
        };
        prepare("INSERT INTO metadata (name, value) VALUES (?, ?)");
        for (const auto& [key, value] : metadata) {
            sqlite.bind_text(statement, 1, key, -1, SQLITE_STATIC);
            sqlite.bind_text(statement, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            step();
        }
        finalize();
        prepare("INSERT INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?, ?, ?, ?)");
        std::vector<unsigned char> bytes;
        for (const SpooledTile& t : tiles) {
            spool.read(t, bytes);
            sqlite.bind_int64(statement, 1, t.z);
            sqlite.bind_int64(statement, 2, t.x);
            sqlite.bind_int64(statement, 3, static_cast<sqlite3_int64>(t.key & ((std::uint64_t{1} << 26) - 1)));
            sqlite.bind_blob(statement, 4, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
            step();
        }
        finalize();
        exec("CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row); COMMIT;");
        const int closed = sqlite.close(db);
        db = nullptr;
        if (closed != SQLITE_OK)
            fail("the database could not be closed");
        if (!file.commit())
            fail(std::strerror(errno ? errno : EIO));
    }

private:
    void close()
    {
        if (statement)
            sqlite.finalize(statement);
        statement = nullptr;
        if (db)
            sqlite.close(db);
        db = nullptr;
    }

    [[noreturn]] void fail(std::string why = "")
    {
        if (why.empty())
            why = db ? sqlite.errmsg(db) : "SQLite cannot open it";
        close();
        file.abandon();
        tiles_failed(spool.name(), why);
    }

    void exec(const char* sql)
    {
        if (sqlite.exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail();
    }

    void prepare(const char* sql)
    {
        if (sqlite.prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            fail();
    }

    void step()
    {
        if (sqlite.step(statement) != SQLITE_DONE)
            fail();
        sqlite.reset(statement);
    }

    void finalize()
    {
        const int done = sqlite.finalize(statement);
        statement = nullptr;
        if (done != SQLITE_OK)
            fail();
    }

    const SqliteLibrary& sqlite;
    char buffer[16];
    ImageFile file;
    TileSpool spool;
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
};

} // namespace

std::unique_ptr<TileSetWriter> open_mbtiles(const std::filesystem::path& path)
{
    return std::make_unique<MbtilesWriter>(name_of(path));
}
#else
std::unique_ptr<TileSetWriter> open_mbtiles(const std::filesystem::path& path)
{
    throw Failure(name_of(path) + ": MBTiles are written with SQLite, which this build of the program lacks");
}
#endif
