// The tiles kept in a scratch file until the container is written.
#include "output/tiles/tile_spool.h"
#include "platform/failure.h"
#include "platform/file_names.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>

namespace {

// The scratch file's block: tiles are tens of kilobytes.
constexpr std::size_t spool_block = std::size_t{1} << 20;

} // namespace

void tiles_failed(const std::string& name, const std::string& why)
{
    throw Failure(name + ": writing the tiles failed (" + why + "); the incomplete file was removed");
}

std::string number_text(double v)
{
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    return std::string(text, ec == std::errc() ? end : text);
}

std::uint64_t tile_hash(std::span<const unsigned char> bytes)
{
    // The xor comes before the multiplication, whose product wraps at 64 bits; no bytes at all
    // give the starting value. Equal hashes alone do not prove equal bytes.
    std::uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char b : bytes)
        h = (h ^ b) * 0x100000001b3u;
    return h;
}

TileSpool::TileSpool(const std::string& name, int slot)
    : output_name(name), buffer(new char[spool_block]), scratch(slot)
{
    std::string why;
    // Named after the set's file, so that a killed run's leftover says whose
    // it was; it is never renamed into place.
    if (!scratch.open(name + ".tiles", buffer.get(), spool_block, why))
        throw Failure(name + ": cannot be written (" + why + ")");
    scratch.write_back_as_written(false);
}

void TileSpool::add(int z, std::uint32_t x, std::uint32_t y, std::span<const unsigned char> bytes, std::uint64_t key)
{
    // The shift tests x < 2^z: at zoom 3, x = 7 leaves 0 and x = 8 leaves 1. The range of z is
    // tested first, so that no shift is by a negative or too large a count.
    if (z < 0 || z > 26 || x >> z != 0 || y >> z != 0)
        throw Failure(output_name + ": tile " + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) +
                      " is outside its zoom's grid");
    if (bytes.size() > 0xffffffffu)
        throw Failure(output_name + ": a tile of " + std::to_string(bytes.size()) + " bytes is too large");
    // Hashed before the lock is taken, so that threads adding at once wait only for the write and
    // the bookkeeping.
    const std::uint64_t hash = tile_hash(bytes);
    std::lock_guard<std::mutex> hold(adding);
    if (closed)
        throw Failure(output_name + ": a tile added after the set was finished");
    const auto n = static_cast<std::streamsize>(bytes.size());
    // Cleared so that an older error is not reported; a short write that sets none is given as
    // EIO.
    errno = 0;
    if (scratch.bytes()->sputn(reinterpret_cast<const char*>(bytes.data()), n) != n)
        tiles_failed(output_name, std::strerror(errno ? errno : EIO));
    SpooledTile t;
    t.key = key;
    // The write and this offset belong under the same lock: tiles of 300 and 200 bytes get offsets
    // 0 and 300 in the order they were written.
    t.offset = written;
    t.hash = hash;
    t.length = static_cast<std::uint32_t>(bytes.size());
    t.x = x;
    t.y = y;
    t.z = z;
    tiles.push_back(t);
    written += bytes.size();
}

std::vector<SpooledTile>& TileSpool::sorted()
{
    std::lock_guard<std::mutex> hold(adding);
    if (closed)
        return tiles;
    // From here add() throws, so the vector handed out by reference no longer grows.
    closed = true;
    // Scratch: read back at once, never needed after a crash.
    if (!scratch.finish(OnDisk::whenever))
        tiles_failed(output_name, std::strerror(errno ? errno : EIO));
    reading.open(path_of(scratch.temporary()), std::ios::binary);
    if (!reading)
        tiles_failed(output_name, "its scratch file cannot be read back");
    std::sort(tiles.begin(), tiles.end(), [](const SpooledTile& a, const SpooledTile& b) { return a.key < b.key; });
    // Sorting puts equal keys side by side, so comparing neighbours finds any duplicate: keys 4,
    // 9, 9 fail at i = 2.
    for (std::size_t i = 1; i < tiles.size(); ++i)
        if (tiles[i].key == tiles[i - 1].key)
            throw Failure(output_name + ": tile " + std::to_string(tiles[i].z) + "/" + std::to_string(tiles[i].x) +
                          "/" + std::to_string(tiles[i].y) + " was given twice");
    return tiles;
}

// Needs sorted() first, which opens `reading`. It moves that one stream's position without a lock,
// so calls must not overlap.
void TileSpool::read(const SpooledTile& tile, std::vector<unsigned char>& into)
{
    into.resize(tile.length);
    reading.seekg(static_cast<std::streamoff>(tile.offset));
    reading.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(tile.length));
    // A read that ends early also sets the stream's fail state, so a shortened scratch file is
    // caught here.
    if (!reading)
        tiles_failed(output_name, "its scratch file cannot be read back");
}
