// One fuzz input is a whole transfer: two bytes (little-endian) giving the
// length of the layer-definition module, that module, then, where the next
// four bytes are "DDSH", two bytes giving the length of a schema module and
// that module; then, each where the next four bytes are its name, "IREF",
// "XREF" and "RSDF" and two bytes and the module, as DDSH (the placement);
// then the cell-values module. The fuzz target and the regression test
// share this split. The whole input is also a USGS ASCII DEM, read by its
// reader and held to the reference reader.
#ifndef QUORVEL_FUZZ_INPUT_H
#define QUORVEL_FUZZ_INPUT_H

#include "output/conversion.h"
#include "output/formats.h"
#include "dialogue/quorvel.h"
#include "grid_cells.h"
#include "png_reading.h"
#include "raster/hypsometric_tint.h"
#include "raster/lattice.h"
#include "raster/mosaic.h"
#include "raster/system_map.h"
#include "reference_conversion.h"
#include "sdts/georeference.h"
#include "sdts/iso8211.h"
#include "sdts/sdts_transfer.h"
#include "usgsdem/usgs_dem.h"
#include "usgsdem_reference.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fuzz_input {

struct Transfer {
    std::string ldef, cel0, ddsh = "";
    std::string iref = "", xref = "", rsdf = ""; // the placement's modules, "" for none
};

inline Transfer split(const uint8_t* data, std::size_t size)
{
    Transfer t;
    if (size < 2)
        return t;
    std::size_t n = static_cast<std::size_t>(data[0] | data[1] << 8);
    const char* bytes = reinterpret_cast<const char*>(data) + 2;
    size -= 2;
    if (n > size)
        n = size;
    t.ldef.assign(bytes, n);
    bytes += n;
    size -= n;
    // A module named by its four bytes, taken when it comes next.
    auto take = [&](const char* name, std::string& into) {
        if (size < 6 || std::string(bytes, 4) != name)
            return false;
        std::size_t m = static_cast<std::size_t>(static_cast<uint8_t>(bytes[4]) | static_cast<uint8_t>(bytes[5]) << 8);
        bytes += 6;
        size -= 6;
        m = std::min(m, size);
        into.assign(bytes, m);
        bytes += m;
        size -= m;
        return true;
    };
    take("DDSH", t.ddsh);
    take("IREF", t.iref);
    take("XREF", t.xref);
    take("RSDF", t.rsdf);
    t.cel0.assign(bytes, size);
    return t;
}

inline std::string join(const Transfer& t)
{
    std::string s;
    s += static_cast<char>(t.ldef.size() & 0xFF);
    s += static_cast<char>(t.ldef.size() >> 8 & 0xFF);
    s += t.ldef;
    for (const auto& [name, module] : {std::pair{"DDSH", &t.ddsh}, std::pair{"IREF", &t.iref},
                                       std::pair{"XREF", &t.xref}, std::pair{"RSDF", &t.rsdf}})
        if (!module->empty()) {
            s += name;
            s += static_cast<char>(module->size() & 0xFF);
            s += static_cast<char>(module->size() >> 8 & 0xFF);
            s += *module;
        }
    return s + t.cel0;
}

// "" when the transfer's placement, if it has one, is refused in one line
// or holds as read: every number finite, the spacing from 0.01 m to 100 km
// (in degrees, as many arc-seconds), the corner in its zone or on the
// globe; and when a mosaic of it beside an ordinary neighbour, in its own
// system and across a zone, puts it within what a mosaic reaches or
// refuses it in one line.
inline std::string check_placement(const Transfer& t, const HeightGrid& grid)
{
    if (t.iref.empty() && t.xref.empty() && t.rsdf.empty())
        return "";
    const Placement p = read_placement({"l", ModuleBytes(t.ldef)}, {"i", ModuleBytes(t.iref)},
                                       {"x", ModuleBytes(t.xref)}, {"r", ModuleBytes(t.rsdf)}, {});
    if (!p.where)
        return p.why_not.find('\n') == std::string::npos ? "" : "a placement refused in more than one line";
    const Georeference& g = *p.where;
    const double metres = g.geographic() ? 3600 * 1852.0 / 60 : 1;
    for (double spacing : {g.cell_width, g.cell_height})
        if (!(spacing * metres >= 0.01 && spacing * metres <= 100e3))
            return "a spacing outside 0.01 m to 100 km was placed";
    if (g.geographic() ? !(std::abs(g.west) <= 180 && std::abs(g.north) <= 90)
                       : !(g.west >= 0 && g.west <= 1e6 && std::abs(g.north) <= 1e7))
        return "a corner outside its system's extent was placed";
    Georeference beside = g; // in its system, 30 m (1 arc-second) apart
    beside.cell_width = beside.cell_height = g.geographic() ? 1 / 3600.0 : 30;
    beside.west = g.geographic() ? -105 : 500000;
    beside.north = g.geographic() ? 40 : 4000000;
    Georeference across = beside; // in another zone
    across.utm_zone = g.geographic() ? 13 : g.utm_zone % 60 + 1;
    across.cell_width = across.cell_height = 30;
    across.west = 500000;
    across.north = 4000000;
    for (const Georeference& neighbour : {beside, across}) {
        std::string why;
        const std::optional<Georeference> lattice = choose_lattice({neighbour, g}, {}, why);
        if (!lattice)
            continue;
        Footprint at = footprint_on(*lattice, g, grid.rows, grid.columns, why);
        if (!why.empty()) {
            const std::vector<ShiftGrid> none; // one datum: no shift
            const SystemMap into(g, *lattice, none, why);
            if (!why.empty())
                return "no map between two systems of one datum: " + why;
            if (const std::string outside = outline_on(*lattice, g, grid.rows, grid.columns, into, at); !outside.empty())
                return outside.find('\n') == std::string::npos ? "" : "an outline refused in more than one line";
        }
        if (!(std::abs(static_cast<double>(at.row)) < posts_far && std::abs(static_cast<double>(at.column)) < posts_far &&
              at.rows <= longest_mosaic_side && at.columns <= longest_mosaic_side))
            return "a footprint past what a mosaic reaches";
    }
    return "";
}

// The grid the layer-definition module announces, read as the program reads
// it: decimal text at byte 267 up to a unit terminator.
inline long long announced_cells(const std::string& ldef)
{
    long long product = 1;
    std::size_t at = 267;
    for (int count = 0; count < 2; ++count) {
        std::size_t end = ldef.find('\x1f', at);
        if (at >= ldef.size() || end == std::string::npos || end - at > 5)
            return 0;
        int v = quorvel::decimal_value(ldef.data() + at, static_cast<int>(end - at));
        product *= v < 0 ? 0 : v;
        at = end + 1;
    }
    return product;
}

// A whole conversion in memory, as far as it went.
struct Outcome {
    std::string failure; // "" when an image was written
    std::string image;
    reference::Cells raw; // raw_array
    int16_t ncols = 0, highest = 0, lowest = 0;
    float slope = 0, intercept = 0;
};

inline Outcome convert(const Transfer& t, bool byte_by_byte = false)
{
    Outcome o;
    quorvel::MemoryFiles files = {{"l", t.ldef}, {"c", t.cel0}};
    std::istringstream in("kl\nc\no\nk");
    std::ostringstream out, err;
    try {
        quorvel q(quorvel::Io{in, out, &files, err, byte_by_byte});
        o.ncols = q.cols();
        o.raw = cells_of(q.raw(), o.ncols);
        o.highest = q.highest();
        o.lowest = q.lowest();
        o.slope = q.slope();
        o.intercept = q.intercept();
    } catch (const quorvel::failure& f) {
        o.failure = f.what();
        return o;
    }
    o.image = files["o"];
    return o;
}

// "" when the conversion of this transfer ended as it must: as the readers'
// byte-by-byte path ends it, in a one-line failure or an image of exactly the
// announced size that equals the plain reference applied to raw_array. Samples past the last column are read and
// counted for the extremes but have no cell, so the program's extremes may
// reach beyond those of raw_array, never fall short of them.
// Each data record's CVLS bytes as the cell-values module holds them
// (big-endian), found by the ISO 8211 reader alone: the references read the
// transfer's own samples, not the heights the grid's reader settled.
inline std::vector<std::string_view> samples_as_given(const std::string& cel0)
{
    std::vector<std::string_view> rows;
    iso8211::Module module(cel0, "c");
    iso8211::Record record;
    while (module.next(record))
        rows.push_back(record.find("CVLS")->data);
    return rows;
}

// The command line's conversion of the same modules, read by name, held to
// the reference conversion (16-bit or float samples) and, where the dialogue
// read the same samples, to the dialogue's image.
inline std::string check_by_name(const Transfer& t, const Outcome& dialogue)
{
    HeightGrid grid;
    NamedModule ldef{"l", ModuleBytes(t.ldef)}, cel0{"c", ModuleBytes(t.cel0)}, ddsh{"s", ModuleBytes(t.ddsh)};
    try {
        grid = read_elevation_grid(ldef, cel0, ddsh);
    } catch (const quorvel::failure& f) {
        return std::string(f.what()).find('\n') == std::string::npos ? "" : "a failure message of more than one line";
    }
    const std::vector<std::string_view> given = samples_as_given(t.cel0);
    if (given.size() != grid.rows)
        return "the grid's rows are not the module's records";
    if (std::string placed = check_placement(t, grid); !placed.empty())
        return placed;
    std::stringbuf image;
    if (!write_tga(grid, image))
        return "the command line's image could not be written in memory";
    std::string want;
    reference::Cells cells;
    reference::FloatSamples floats;
    if (grid.floats) {
        reference::FloatSamples& samples = floats;
        samples.resize(grid.rows);
        for (std::size_t i = 0; i < grid.rows; ++i)
            for (std::size_t j = 0; j < grid.columns; ++j) {
                const auto* p = reinterpret_cast<const unsigned char*>(given[i].data() + 4 * j);
                const uint32_t bits = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                                      static_cast<uint32_t>(p[2]) << 8 | p[3];
                float v;
                std::memcpy(&v, &bits, sizeof v);
                samples[i].push_back(v);
            }
        want = reference::float_image(samples, static_cast<int>(grid.columns));
    } else {
        cells.resize(grid.rows);
        for (std::size_t i = 0; i < grid.rows; ++i)
            for (std::size_t j = 0; j < grid.columns; ++j) {
                const auto* p = reinterpret_cast<const unsigned char*>(given[i].data() + 2 * j);
                cells[i].push_back(static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1])));
            }
        want = reference::convert(cells, static_cast<int>(grid.columns)).image;
    }
    if (image.str() != want)
        return "the command line's image differs from the reference";
    // The same rows again and again, past a megabyte of pixels (as far as a
    // TGA's 65,535 rows allow): the image mapped in pieces on several
    // threads, with the grid's own extremes and with a range, against the
    // row-at-a-time mapping held to the reference above.
    if (grid.rows > 0 && grid.columns > 0) {
        HeightGrid tall = grid;
        tall.row_starts.clear();
        const std::size_t want_rows =
            std::min<std::size_t>(65535, (std::size_t{3} << 19) / (3 * grid.columns) + 1);
        for (std::size_t k = 0; k < want_rows; ++k)
            tall.row_starts.push_back(grid.row_starts[k % grid.rows]);
        tall.rows = tall.row_starts.size();
        const HeightRange range{0, 1500};
        for (const HeightRange* r : {static_cast<const HeightRange*>(nullptr), &range}) {
            std::stringbuf one, many;
            std::size_t clamped_one = 0, clamped_many = 0;
            if (!write_image(tall, ImageRequest{ImageFormat::tga, r, 1, nullptr, {}}, one, clamped_one) ||
                !write_image(tall, ImageRequest{ImageFormat::tga, r, 3, nullptr, {}}, many, clamped_many))
                return "the command line's image of the repeated rows could not be written in memory";
            if (one.str() != many.str() || clamped_one != clamped_many)
                return "the image mapped in pieces differs from the one mapped a row at a time";
        }
    }
    // The heightmap's values, through its fast 16-bit path or its float one,
    // against the plain rule over the transfer's own extremes.
    std::stringbuf raw;
    std::size_t clamped = 0;
    if (!write_image(grid, ImageRequest{ImageFormat::r16, nullptr, 1, nullptr, {}}, raw, clamped) || clamped != 0)
        return "the command line's raw heights could not be written, or clamped its own range";
    std::vector<std::vector<double>> heights(grid.rows);
    for (std::size_t i = 0; i < grid.rows; ++i)
        for (std::size_t j = 0; j < grid.columns; ++j)
            heights[i].push_back(grid.floats ? static_cast<double>(floats[i][j]) : cells[i][j]);
    std::string want_raw;
    for (unsigned v : reference::heightmap(heights, grid.feet ? 0.3048 : 1.0))
        want_raw += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    if (raw.str() != want_raw)
        return "the command line's raw heights differ from the reference";
    // The GeoTIFF, read back by TIFF's rules alone: every sample as it is,
    // every void NoData; the same bytes on several threads. (A grid of no
    // cells has none: the command line refuses it before writing.)
    if (grid.rows == 0 || grid.columns == 0)
        return "";
    std::stringbuf tif, tif_threads;
    if (!write_image(grid, ImageRequest{ImageFormat::tif, nullptr, 1, nullptr, {}}, tif, clamped) ||
        !write_image(grid, ImageRequest{ImageFormat::tif, nullptr, 3, nullptr, {}}, tif_threads, clamped))
        return "the command line's GeoTIFF could not be written in memory";
    if (tif.str() != tif_threads.str())
        return "the GeoTIFF's bytes depend on the threads";
    const reference::TiffImage read = reference::read_tiff(tif.str());
    if (!read.problem.empty() || read.width != grid.columns || read.height != grid.rows ||
        read.bits != (grid.floats ? 32u : 16u) || read.sample_format != (grid.floats ? 3u : 2u))
        return "the GeoTIFF is not one of the grid's size and samples: " + read.problem;
    for (std::size_t i = 0; i < grid.rows; ++i)
        for (std::size_t j = 0; j < grid.columns; ++j) {
            std::uint32_t want_bits;
            if (grid.floats) {
                const float v = floats[i][j];
                const bool is_void = !(v >= -1000 && v < std::numeric_limits<float>::infinity());
                std::memcpy(&want_bits, is_void ? &reference::no_data_float : &v, 4);
            } else {
                want_bits = static_cast<std::uint16_t>(cells[i][j] < -1000 ? -32767 : cells[i][j]);
            }
            if (read.samples[i * grid.columns + j] != want_bits)
                return "the GeoTIFF's sample differs from the transfer's";
        }
    // The shading's fast path (posts many at once, then those beside a
    // void again) against the plain reference by angles; the picture's
    // bytes the same on several threads.
    {
        std::vector<std::vector<double>> metres = heights;
        for (auto& row : metres)
            for (double& h : row)
                h = h >= -1000 && std::isfinite(h) ? h * (grid.feet ? 0.3048 : 1.0)
                                                   : std::numeric_limits<double>::quiet_NaN();
        const Relief relief{30, 10, 2};
        const auto want_shades = reference::hillshade(metres, relief.east_west, relief.north_south, relief.z_factor);
        std::vector<unsigned char> shades(grid.rows * grid.columns);
        shade_rows(grid, relief, 0, grid.rows, shades.data());
        for (std::size_t i = 0; i < grid.rows; ++i)
            for (std::size_t j = 0; j < grid.columns; ++j) {
                const double w = want_shades[i][j];
                const int got = shades[i * grid.columns + j];
                if (std::isnan(w) ? got != 0 : !(std::abs(got - w) <= 0.5 + 1e-6))
                    return "a shade differs from the reference's";
            }
        std::stringbuf picture, picture_threads;
        if (!write_image(grid, ImageRequest{ImageFormat::preview, nullptr, 1, nullptr, relief}, picture, clamped) ||
            !write_image(grid, ImageRequest{ImageFormat::preview, nullptr, 3, nullptr, relief}, picture_threads,
                         clamped))
            return "the command line's picture could not be written in memory";
        if (picture.str() != picture_threads.str())
            return "the picture's bytes depend on the threads";
        // Its colours by the plain rule: the ramp at the height's place in
        // the grid's own range, times the shade; voids black.
        double low = 0, high = 0;
        bool any = false;
        for (const auto& row : metres)
            for (double h : row)
                if (!std::isnan(h)) {
                    low = any ? std::min(low, h) : h;
                    high = any ? std::max(high, h) : h;
                    any = true;
                }
        const auto read = testing_support::png_rows(picture.str(), grid.rows, 3 * grid.columns, 3);
        if (read.size() != grid.rows)
            return "the picture's data do not inflate to its rows";
        for (std::size_t i = 0; i < grid.rows; ++i)
            for (std::size_t j = 0; j < grid.columns; ++j) {
                const double h = metres[i][j];
                Rgb want{0, 0, 0};
                if (!std::isnan(h))
                    want = shaded(tint_at(high > low ? (h - low) / (high - low) : 0.0), shades[i * grid.columns + j]);
                const unsigned char* got = read[i].data() + 3 * j;
                if (got[0] != want.red || got[1] != want.green || got[2] != want.blue)
                    return "a picture's pixel differs from its tint times its shade";
            }
    }
    if (!grid.floats && dialogue.failure.empty() && dialogue.raw == cells && image.str() != dialogue.image)
        return "the command line's image differs from the dialogue's for the same samples";
    return "";
}

inline std::string check(const Transfer& t)
{
    Outcome o = convert(t);
    if (std::string by_name = check_by_name(t, o); !by_name.empty())
        return by_name;
    // The readers' block path against their byte-by-byte path: the same
    // ending, the same cells, the same image.
    Outcome plain = convert(t, true);
    if (o.failure != plain.failure)
        return "the block path ended with \"" + o.failure + "\" and the byte path with \"" + plain.failure + "\"";
    if (o.raw != plain.raw || o.highest != plain.highest || o.lowest != plain.lowest || o.image != plain.image)
        return "the block path read other samples or extremes than the byte path";
    if (!o.failure.empty())
        return o.failure.find('\n') == std::string::npos ? "" : "a failure message of more than one line";
    if (o.image.size() != 18 + 3 * static_cast<std::size_t>(announced_cells(t.ldef)))
        return "an image of " + std::to_string(o.image.size()) + " bytes for " +
               std::to_string(announced_cells(t.ldef)) + " cells";
    reference::ColourMap in_grid;
    reference::take_extremes(o.raw, in_grid);
    if (o.highest < in_grid.highest || o.lowest > in_grid.lowest)
        return "extremes " + std::to_string(o.highest) + " and " + std::to_string(o.lowest) + " where the grid holds " +
               std::to_string(in_grid.highest) + " and " + std::to_string(in_grid.lowest);
    reference::Result want = reference::convert(o.raw, o.ncols, o.highest, o.lowest);
    if (o.slope != want.map.slope || o.intercept != want.map.intercept)
        return "a colour map that differs from the reference";
    if (o.image != want.image)
        return "an image that differs from the reference at byte " +
               std::to_string(std::mismatch(o.image.begin(), o.image.end(), want.image.begin()).first -
                              o.image.begin());
    return "";
}

// "" when the USGS ASCII DEM reader read the bytes as the reference reader
// does (both refuse them, or both read the same grid), and a refusal is one
// line; else what differs.
inline std::string check_usgs_dem(const std::string& bytes)
{
    usgsdem::Dem g;
    std::string refused;
    try {
        g = usgsdem::read_usgs_dem(bytes);
    } catch (const Failure& f) {
        refused = f.what();
        if (refused.empty() || refused.find('\n') != std::string::npos)
            return "a DEM's refusal not of one line: " + refused;
    }
    const usgsdem_reference::Reading r = usgsdem_reference::read(bytes);
    if (r.ok == !refused.empty())
        return r.ok ? "the DEM reader refuses what the reference reads: " + refused
                    : "the DEM reader reads what the reference refuses";
    if (!r.ok)
        return "";
    if (g.grid.rows != r.rows || g.grid.columns != r.columns || g.grid.floats != r.floats || g.grid.feet != r.feet)
        return "a DEM grid of another size or form than the reference's";
    const usgsdem::Place& p = g.place;
    if (p.system != r.system || p.zone != r.zone || p.unit != r.unit || p.datum != r.datum ||
        p.vertical_datum != r.vertical_datum || p.west != r.west || p.north != r.north || p.spacing_x != r.spacing_x ||
        p.spacing_y != r.spacing_y)
        return "a DEM placed otherwise than the reference places it";
    for (std::size_t i = 0; i < r.heights.size(); ++i) {
        // The reference keeps what the file gives; the grid applies the
        // void rule (a sample below -1000 is void) as it is made.
        const std::size_t row = i / r.columns, column = i % r.columns;
        const bool floats = g.grid.floats;
        const double v = floats ? g.grid.float_row(row)[column] : g.grid.int16_row(row)[column];
        const bool none = floats ? is_void(g.grid.float_row(row)[column]) : is_void(g.grid.int16_row(row)[column]);
        const double want = r.heights[i];
        const bool want_none = floats ? is_void(settled(static_cast<float>(want))) : !(want >= lowest_height);
        if (want_none ? !none : none || v != want)
            return "a DEM height other than the reference's at post " + std::to_string(i);
    }
    return "";
}

} // namespace fuzz_input

#endif
