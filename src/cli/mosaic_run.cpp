// --mosaic: every transfer of the run joined into one image. The plan
// first, as for a batch; then each transfer read for its place, the mosaic's
// lattice chosen and every transfer checked to lie on it, all before
// anything is written; then each read again and its posts added; the image
// (and with -g its sidecars) written beside its name and renamed into place.
#include "cli/command_line.h"
#include "cli/engine_import.h"
#include "cli/engine_tiles.h"
#include "cli/job.h"
#include "cli/plan.h"
#include "cli/report.h"
#include "platform/heap_tuning.h"
#include "platform/memory.h"
#include "output/formats.h"
#include "output/geotiff_writer.h"
#include "output/tiles/tile_formats.h"
#include "output/tiles/tiler.h"
#include "output/tiles/web_mercator.h"
#include "platform/image_file.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/file_names.h"
#include "raster/bands.h"
#include "raster/lattice.h"
#include "raster/mosaic.h"
#include "raster/system_map.h"
#include "raster/void_fill.h"
#include "work_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <iostream>
#include <limits>
#include <map>
#include <numbers>
#include <numeric>
#include <optional>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;

namespace {

// A transfer of the mosaic, as the first reading found it.
struct Member {
    std::size_t index = 0; // in the plan
    Georeference where;
    std::size_t rows = 0, columns = 0;
    bool feet = false;
    bool floats = false; // BFP32 samples
    Footprint at;
    std::shared_ptr<const SystemMap> from_mosaic; // for a transfer off the lattice: the mosaic's system into its own
};

// Where the grids for NAD27 are: QUORVEL_NADCON when it is set; else beside
// the program (nadcon/, as the build and the Windows folder have them) or in
// its installation's share/quorvel/nadcon.
std::string datum_grid_folder()
{
    if (const char* given = std::getenv("QUORVEL_NADCON"); given && *given)
        return given;
    const fs::path program = path_of(program_file());
    for (const fs::path& folder : {program.parent_path() / "nadcon", program.parent_path().parent_path() / "share" / "quorvel" / "nadcon"})
        if (fs::exists(folder / "conus"))
            return name_of(folder);
    return name_of(program.parent_path() / "nadcon");
}

// How far from --within's box a transfer is still read: the slivers between
// transfers are filled from heights up to 3 posts away along a row or a
// column, and a post of the box is filled as the whole mosaic fills it.
constexpr long long sliver_reach = 4;

// The context of locating a mosaic's post in a transfer's grid.
struct Located {
    const Lattice* lattice;
    const Member* member;
    const struct Nodes* nodes = nullptr; // map tiles' nodes, or null to carry every post
};

bool locate_exactly(const Located& l, double row, double column, double& grid_row, double& grid_column)
{
    const Georeference &m = l.lattice->place, &t = l.member->where;
    double x, y;
    if (!l.member->from_mosaic->map(m.west + (column + 0.5) * m.cell_width, m.north - (row + 0.5) * m.cell_height, x, y))
        return false;
    grid_column = (x - t.west) / t.cell_width - 0.5;
    grid_row = (t.north - y) / t.cell_height - 0.5;
    return true;
}

// For map tiles, whose lattice is max zoom's pixels of Web Mercator, every
// transfer resampled: the chain carried exactly at every node_step-th post
// of the footprint each way, and between the nodes bilinearly. Web Mercator
// into a UTM zone (and NADCON's shifts, bilinear in their own cells) bends
// by well under a millimetre over 8 posts, a fraction of a millimetre of
// height; a cell whose four nodes are not all carried is carried post by
// post. The projections are most of a tile set's time otherwise.
constexpr long long node_step = 8;
struct Nodes {
    long long row = 0, column = 0;    // the first node's post on the lattice
    std::size_t rows = 0, columns = 0;
    std::vector<double> grid_rows, grid_columns; // not a number where not carried
};

Nodes nodes_of(const Located& l)
{
    Nodes n;
    const Footprint& at = l.member->at;
    n.row = at.row;
    n.column = at.column;
    n.rows = at.rows / node_step + 2;
    n.columns = at.columns / node_step + 2;
    n.grid_rows.assign(n.rows * n.columns, std::numeric_limits<double>::quiet_NaN());
    n.grid_columns = n.grid_rows;
    for (std::size_t i = 0; i < n.rows; ++i)
        for (std::size_t j = 0; j < n.columns; ++j) {
            double gr, gc;
            if (locate_exactly(l, static_cast<double>(n.row + static_cast<long long>(i) * node_step),
                               static_cast<double>(n.column + static_cast<long long>(j) * node_step), gr, gc)) {
                n.grid_rows[i * n.columns + j] = gr;
                n.grid_columns[i * n.columns + j] = gc;
            }
        }
    return n;
}

bool locate(const void* context, double row, double column, double& grid_row, double& grid_column)
{
    const auto& l = *static_cast<const Located*>(context);
    if (l.nodes) {
        const Nodes& n = *l.nodes;
        const auto r = static_cast<long long>(row) - n.row, c = static_cast<long long>(column) - n.column;
        const auto i = static_cast<std::size_t>(r / node_step), j = static_cast<std::size_t>(c / node_step);
        if (r >= 0 && c >= 0 && i + 1 < n.rows && j + 1 < n.columns) {
            const std::size_t k = i * n.columns + j;
            const double t = static_cast<double>(r % node_step) / node_step, u = static_cast<double>(c % node_step) / node_step;
            auto between = [&](const std::vector<double>& v) {
                return (1 - t) * ((1 - u) * v[k] + u * v[k + 1]) + t * ((1 - u) * v[k + n.columns] + u * v[k + n.columns + 1]);
            };
            grid_row = between(n.grid_rows);
            grid_column = between(n.grid_columns);
            if (!std::isnan(grid_row) && !std::isnan(grid_column))
                return true;
        }
    }
    return locate_exactly(l, row, column, grid_row, grid_column);
}

// How many separate pieces the footprints make: those that overlap or touch
// (at an edge or a corner) are one piece.
std::size_t pieces_of(const std::vector<Member>& members)
{
    std::vector<std::size_t> parent(members.size());
    std::iota(parent.begin(), parent.end(), 0);
    auto root = [&](std::size_t k) {
        while (parent[k] != k)
            k = parent[k] = parent[parent[k]];
        return k;
    };
    for (std::size_t a = 0; a < members.size(); ++a)
        for (std::size_t b = a + 1; b < members.size(); ++b) {
            const Footprint &f = members[a].at, &g = members[b].at;
            const bool rows_meet = f.row <= g.row + static_cast<long long>(g.rows) &&
                                   g.row <= f.row + static_cast<long long>(f.rows);
            const bool columns_meet = f.column <= g.column + static_cast<long long>(g.columns) &&
                                      g.column <= f.column + static_cast<long long>(f.columns);
            if (rows_meet && columns_meet)
                parent[root(a)] = root(b);
        }
    std::size_t pieces = 0;
    for (std::size_t k = 0; k < members.size(); ++k)
        pieces += root(k) == k;
    return pieces;
}

// A height to the precision of `step` (the image's height step: 1 m in a
// TGA, range / 65535 in a heightmap), its trailing zeros dropped: 6, 0.5,
// 0.0153.
std::string height_text(double v, double step)
{
    const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(step) - 1e-9)), 0, 9);
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    std::string t = text;
    if (t.find('.') != std::string::npos) {
        t.erase(t.find_last_not_of('0') + 1);
        if (t.back() == '.')
            t.pop_back();
    }
    return t;
}

// One mosaic's run, phase by phase, each phase's state kept for the next;
// a phase that ends the run says why and returns false (status 1).
class MosaicRun {
public:
    explicit MosaicRun(const Options& given)
        : options(given), engine(given.engine != Options::Engine::none), tiles(given.tiles),
          tile_size(given.tile_size > 0 ? given.tile_size : 512),
          count(given.transfers.size()),
          jobs(given.jobs > 0 ? given.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))),
          threads(std::max(1u, std::thread::hardware_concurrency())), report(count, given, false)
    {
    }

    // Any allocation that fails on the way is this mosaic's failure, said
    // once; what was being written is removed as the files are destroyed.
    int run()
    {
        try {
            return phases();
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        report.not_written(options.mosaic, "not enough memory");
        return 1;
    }

private:
    int phases()
    {
        if (const std::string problem = tiles ? "" : settle_format(options); !problem.empty())
            return usage(problem);
        reserve_unfinished_slots(static_cast<int>(most_files_in_a_set()));
        remove_unfinished_on_signals();
        keep_freed_memory();
        if (!find())
            return 1;
        read_places();
        if (!choose_the_lattice() || !put_on_the_lattice() || !frame_the_lattice())
            return 1;
        // A rectangle within the budget is made whole, as it always was;
        // a larger one in bands of rows. Made whole it holds about twice
        // its 4 bytes a post at once (the mosaic, the grid written, its
        // tiles and overviews).
        if (const std::uint64_t posts = std::uint64_t{lattice.rows} * lattice.columns;
            posts > budget() / (2 * sizeof(float)))
            return made_in_bands(posts * 2 * sizeof(float));
        if (!add_the_transfers() || !shape())
            return 1;
        map_and_report_seams();
        return write();
    }

    // The bytes the run may hold: --memory, else a quarter of the
    // machine's, at most 4 GiB.
    std::uint64_t budget() const
    {
        if (options.memory)
            return options.memory;
        const std::uint64_t machine = physical_memory();
        return machine ? std::min<std::uint64_t>(machine / 4, std::uint64_t{4} << 30) : std::uint64_t{4} << 30;
    }

    static std::string mebibytes(std::uint64_t bytes)
    {
        return std::to_string((bytes + (1u << 20) - 1) >> 20) + "M";
    }

    // A transfer's heights ready to be added: on the lattice, or resampled
    // into it.
    Mosaic::Prepared prepared_of(std::size_t k, const GeoreferencedGrid& placed) const
    {
        const Member& m = on_lattice[k];
        if (!m.from_mosaic)
            return Mosaic::prepare(placed.grid, feet);
        // Map tiles locate their pixels through the nodes, as the whole
        // mosaic does.
        const Nodes nodes = tiles ? nodes_of(Located{&lattice, &m}) : Nodes{};
        const Located context{&lattice, &m, tiles ? &nodes : nullptr};
        // Read one at a time (as a small budget reads them), a transfer is
        // resampled on every processor; read several at once, on one each.
        return Mosaic::prepare_resampled(placed.grid, m.at, lattice.rows, lattice.columns, feet, locate, &context,
                                         readers > 1 ? 1 : threads);
    }

    // Whether a band's rows `first` to `past` of the lattice (its pieces'
    // own from `w0`, each over its run of columns) hold a valid height in
    // --within's box.
    bool holds_a_height(const std::vector<Mosaic>& pieces, const std::vector<std::pair<long long, long long>>& runs,
                        long long first, long long past, long long w0) const
    {
        const long long top = std::max(first, within.row),
                        bottom = std::min(past, within.row + static_cast<long long>(within.rows));
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const long long c0 = std::max(runs[k].first, within.column),
                            c1 = std::min(runs[k].second, within.column + static_cast<long long>(within.columns));
            for (long long r = top; r < bottom && c0 < c1; ++r) {
                const float* row = pieces[k].posts_of(Footprint{r - w0, c0 - runs[k].first, 0, 0});
                if (std::any_of(row, row + (c1 - c0), [](float v) { return !std::isnan(v); }))
                    return true;
            }
        }
        return false;
    }

    // What the tiles being written hold, beside the bands: max zoom's row
    // of tiles as it is given and as the tiler holds it (tile_size rows
    // across the lattice and a tile past each side), the lower zooms' rows
    // under way (each half the width of the one above, and a tile more),
    // the encoded row before it is written (at most its heights' bytes),
    // and for each thread encoding a tile its heights, pixels and nearest
    // valid pixels (24 bytes a pixel), as many threads as an eighth of the
    // budget holds.
    std::uint64_t tiles_writing()
    {
        const std::uint64_t t = static_cast<std::uint64_t>(tile_size), across = lattice.columns + 2 * t;
        const PixelExtent all{lattice_top, lattice_left, static_cast<long long>(lattice.rows),
                              static_cast<long long>(lattice.columns)};
        const int least_zoom = options.min_zoom >= 0 ? options.min_zoom : default_min_zoom(all, max_zoom, tile_size);
        const std::uint64_t zooms = static_cast<std::uint64_t>(std::max(0, max_zoom - least_zoom)) + 1;
        const std::uint64_t one_thread = 24 * t * t;
        tile_threads = static_cast<unsigned>(std::clamp<std::uint64_t>(budget() / 8 / one_thread, 1, threads));
        return (4 * across + 2 * t * zooms) * t * sizeof(float) + tile_threads * one_thread;
    }

    // Map tiles beyond the budget: the bands whole rows of max zoom's
    // tiles, from the first that the region (--within's box, or the valid
    // posts' rectangle) reaches to the last, across the whole lattice; each
    // row of tiles handed to the tiler as the bands make it, its pixels off
    // the lattice void, as the whole mosaic hands them.
    int tiles_in_bands()
    {
        const Footprint region = extent;
        const long long t = tile_size, first = (lattice_top + region.row) / t,
                        last = (lattice_top + region.row + static_cast<long long>(region.rows) - 1) / t;
        extent = Footprint{first * t - lattice_top, 0, static_cast<std::size_t>((last - first + 1) * t), lattice.columns};
        return write_map_tiles(region, tile_threads, [&](Tiler& tiler) {
            std::vector<float> row(static_cast<std::size_t>(t) * tiler.columns());
            std::size_t filled = 0; // rows of `row` given
            const long long from = tiler.first_column() - lattice_left;
            std::size_t slivers = 0;
            const int made = make_bands(
                [&](const GeoTiffStream::BandTileAt* tile_at, std::size_t count, const std::vector<std::vector<char>>& reached) {
                    // Each row from the band's posts (its tiles of 256 columns
                    // from the lattice's west column), void elsewhere.
                    for (std::size_t r = 0; r < count; ++r) {
                        float* into = row.data() + filled * tiler.columns();
                        std::fill_n(into, tiler.columns(), std::numeric_limits<float>::quiet_NaN());
                        const std::vector<char>& here = reached[r / geotiff_tile];
                        for (std::size_t x = 0; tile_at && x < here.size(); ++x) {
                            if (!here[x])
                                continue;
                            std::size_t stride = 0;
                            const float* posts = (*tile_at)(r / geotiff_tile, x, stride) + r % geotiff_tile * stride;
                            const long long c0 = static_cast<long long>(x * geotiff_tile),
                                            c1 = std::min(c0 + static_cast<long long>(geotiff_tile),
                                                          static_cast<long long>(lattice.columns));
                            for (long long c = std::max(c0, from); c < c1 && c - from < static_cast<long long>(tiler.columns()); ++c)
                                into[c - from] = posts[c - c0];
                        }
                        if (++filled == static_cast<std::size_t>(t)) {
                            tiler.add_row(row.data());
                            filled = 0;
                        }
                    }
                    return true;
                },
                slivers);
            if (made != 0 || !say_the_bands(slivers))
                return false;
            banded = true;
            map_and_report_seams();
            return true;
        });
    }

    // The rectangle (top, bottom, left, right) on the lattice of the valid
    // posts among a transfer's heights at `at`; bottom above top where
    // there are none. Each row's first and last valid post bound it.
    static std::tuple<long long, long long, long long, long long> valid_rectangle(const Footprint& at,
                                                                                  const std::vector<float>& values)
    {
        long long top = 0, bottom = -1, left = 0, right = -1;
        for (std::size_t i = 0; i < at.rows; ++i) {
            const float* row = values.data() + i * at.columns;
            const float* first = std::find_if(row, row + at.columns, [](float v) { return !std::isnan(v); });
            if (first == row + at.columns)
                continue;
            const float* last = std::find_if(std::make_reverse_iterator(row + at.columns), std::make_reverse_iterator(first),
                                             [](float v) { return !std::isnan(v); }).base() - 1;
            const long long r = at.row + static_cast<long long>(i), c0 = at.column + (first - row),
                            c1 = at.column + (last - row);
            if (bottom < top) {
                top = bottom = r;
                left = c0;
                right = c1;
            }
            bottom = r;
            left = std::min(left, c0);
            right = std::max(right, c1);
        }
        return {top, bottom, left, right};
    }

    static std::size_t bytes_of(const Mosaic::Prepared& p)
    {
        return p.values.size() * sizeof(float) + p.holes.size() * sizeof(std::size_t) +
               p.partial.size() * sizeof(std::size_t) + p.weights.size() * sizeof(float);
    }

    // The mosaic of a rectangle larger than the budget, made and written a
    // band of rows at a time: every transfer read once for the rectangle of
    // its valid posts (their union the mosaic's extent, as the whole
    // mosaic's would be), its heights kept while the budget holds them;
    // then each band made of the transfers that reach it (with the four
    // rows around it that the sliver fill looks across), filled, and its
    // tile rows given to the GeoTIFF (or the spool, or the map tiles'
    // tiler); with --within only the box's rows. The formats spooled are
    // filled and resampled there; what needs the whole at once (a
    // GeoTIFF's or map tiles' --fill, a GeoTIFF's --size) is refused,
    // saying what the whole would need.
    int made_in_bands(std::uint64_t needs)
    {
        const std::string need = " a mosaic of " + std::to_string(lattice.columns) + " by " +
                                 std::to_string(lattice.rows) + " posts needs " + mebibytes(needs) +
                                 " at once, more than --memory=" + mebibytes(budget());
        // A GeoTIFF's bands go to its tiles and map tiles' rows to the
        // tiler as they are made; the other formats' are spooled, and filled
        // and resampled there.
        if (tiles && options.fill) {
            report.not_written(options.mosaic, "--fill fills the voids of the whole at once, and" + need);
            return 1;
        }
        if (tiles && options.size_columns) {
            report.not_written(options.mosaic, "--size resamples the whole at once, and" + need);
            return 1;
        }
        return_freed_memory();
        feet = !tiles && std::all_of(on_lattice.begin(), on_lattice.end(), [](const Member& m) { return m.feet; });
        const std::size_t n = on_lattice.size();
        // The tile row being written takes about 10 bytes a post (its
        // samples, their predicted bytes, the deflated tiles), a GeoTIFF's
        // tiles being made on as many threads as an eighth of the budget
        // holds the room of (a deflater's and four tiles of 4-byte samples);
        // a transfer being read about 12 a post of its footprint (its cell
        // module, its grid, its heights prepared), as many read at once as a
        // quarter of the rest holds; the band (with its rows around) 4 bytes
        // a post, in half of what is left, the other half keeping transfers'
        // heights between bands. A GeoTIFF's band is deflated while the
        // next is made where that half holds two.
        // A band holds only the tile columns some transfer reaches: at most
        // the columns within a tile of a footprint.
        const std::uint64_t one_tile_thread = (std::uint64_t{256} << 10) + 4 * geotiff_tile * geotiff_tile * sizeof(float);
        tile_threads = static_cast<unsigned>(std::clamp<std::uint64_t>(budget() / 8 / one_tile_thread, 1, threads));
        const std::uint64_t columns = reached_width(),
                            writing = tiles ? tiles_writing()
                                            : std::max<std::uint64_t>(geotiff_tile * columns * 10,
                                                                      tile_threads * one_tile_thread);
        std::uint64_t largest = 0;
        for (const Member& m : on_lattice)
            largest = std::max<std::uint64_t>(largest, std::uint64_t{m.at.rows} * m.at.columns);
        const std::uint64_t one_read = largest * 3 * sizeof(float), after_writing = budget() > writing ? budget() - writing : 0;
        readers = static_cast<std::size_t>(
            std::clamp<std::uint64_t>(after_writing / 4 / std::max<std::uint64_t>(1, one_read), 1, std::max(1, jobs)));
        const std::uint64_t in_flight = readers * one_read, rest = after_writing > in_flight ? after_writing - in_flight : 0;
        // Bands of whole tile rows: a GeoTIFF's, or max zoom's map tiles'.
        const std::size_t unit = tiles ? static_cast<std::size_t>(tile_size) : geotiff_tile;
        const std::uint64_t least_band = (unit + 2 * halo) * columns * sizeof(float);
        if (rest < least_band) {
            report.not_written(options.mosaic, "a band of " + std::to_string(unit) + " rows of " +
                                                   std::to_string(columns) + " posts needs " +
                                                   mebibytes(writing + one_read + least_band) +
                                                   ", more than --memory=" + mebibytes(budget()));
            return 1;
        }
        bands_at_once = options.format == ImageFormat::tif && !tiles && rest / 2 >= 2 * least_band ? 2 : 1;
        band_rows = std::max<std::uint64_t>(1, rest / 2 / bands_at_once / (columns * sizeof(float)) / unit) * unit;
        const std::uint64_t taken = in_flight + bands_at_once * (band_rows + 2 * halo) * columns * sizeof(float);
        keep_at_most = after_writing > taken ? after_writing - taken : 0;

        // The survey: each transfer read, prepared, its valid rectangle.
        struct Read {
            Mosaic::Prepared prepared;
            std::tuple<long long, long long, long long, long long> valid;
            std::string failure;
        };
        kept.assign(n, {});
        valid.assign(n, {0, -1, 0, -1});
        std::vector<Read> reads(n);
        bool given_up = false;
        held = 0;
        in_order(
            n, readers,
            [&](std::size_t k) {
                Read& r = reads[k];
                r.failure = guarded([&] {
                                TransferModules modules;
                                r.prepared = prepared_of(k, read_placed(*plan[on_lattice[k].index].transfer, modules));
                                r.valid = valid_rectangle(on_lattice[k].at, r.prepared.values);
                                return Converted{};
                            }).failure;
            },
            [&](std::size_t k) {
                Read& r = reads[k];
                const Member& m = on_lattice[k];
                if (!r.failure.empty() || given_up) {
                    if (!r.failure.empty())
                        fail(m.index, r.failure);
                    given_up = given_up || !options.keep_going;
                    dropped.push_back(k);
                    r = Read{};
                    return;
                }
                valid[k] = r.valid;
                if (held + bytes_of(r.prepared) <= keep_at_most) {
                    held += bytes_of(r.prepared);
                    kept[k] = std::make_shared<Mosaic::Prepared>(std::move(r.prepared));
                }
                r = Read{};
            });
        if (given_up) {
            report.not_written(options.mosaic, "");
            return 1;
        }
        bool any = false;
        for (std::size_t k = 0; k < n; ++k) {
            const auto& [top, bottom, left, right] = valid[k];
            if (bottom < top)
                continue;
            if (!any) {
                extent = {top, left, 1, 1};
                any = true;
            }
            const long long b = std::max(extent.row + static_cast<long long>(extent.rows) - 1, bottom),
                            r = std::max(extent.column + static_cast<long long>(extent.columns) - 1, right);
            extent.row = std::min(extent.row, top);
            extent.column = std::min(extent.column, left);
            extent.rows = static_cast<std::size_t>(b - extent.row + 1);
            extent.columns = static_cast<std::size_t>(r - extent.column + 1);
        }
        if (!any) {
            report.not_written(options.mosaic, "no transfer holds a valid height");
            return 1;
        }
        // The slivers are filled over the valid posts' rectangle, as the
        // whole mosaic fills them; what is written is --within's box, or
        // that rectangle.
        fill_over = extent;
        if (options.within)
            extent = within;
        if (tiles)
            return tiles_in_bands();
        // 16-bit posts joined by copying alone are written as Int16 while
        // every height stays whole; the first that is not starts the bands
        // again as Float32.
        const bool copied_16_bit = std::none_of(on_lattice.begin(), on_lattice.end(), [](const Member& m) {
            return m.floats || m.from_mosaic;
        });
        const std::string spool = working_name_beside(options.mosaic, ".quorvel-spool");
        const Georeference place = Mosaic(Lattice{lattice.place, 0, 0}, feet).place_of(extent);
        if (options.format != ImageFormat::tif || options.fill || options.size_columns)
            return rows_spooled(spool, place);
        std::optional<GeoTiffStream> stream;
        std::size_t slivers = 0;
        for (bool floats : {!copied_16_bit, true}) {
            stream.emplace(extent.rows, extent.columns, floats, feet, &place, tile_threads, spool);
            band_seams.clear();
            slivers = 0;
            int made = make_bands(
                [&](const GeoTiffStream::BandTileAt* tile_at, std::size_t, const std::vector<std::vector<char>>& reached) {
                    const GeoTiffStream::BandTileAt none = [](std::size_t, std::size_t, std::size_t&) {
                        return static_cast<const float*>(nullptr);
                    };
                    return stream->take_band(tile_at ? *tile_at : none, reached) &&
                           (bands_at_once > 1 || stream->settle());
                },
                slivers);
            if (made == 0 && !stream->settle()) // the last band's tiles
                made = 1;
            if (made == 0)
                break;
            if (made < 0 || floats || !stream->needs_floats()) {
                report.not_written(options.mosaic,
                                   made < 0 ? "" : beside_failure("its tiles could not be kept beside it", stream->error()));
                return 1;
            }
        }
        if (!say_the_bands(slivers))
            return 1;
        banded = true;
        map_and_report_seams();
        return geotiff_laid_out(stream);
    }

    // The GeoTIFF laid out from its stream's spool beside its name, put on
    // the disk and renamed into place, its name said; the spool removed
    // meanwhile on a helper (the kernel takes a while to free its pages).
    int geotiff_laid_out(std::optional<GeoTiffStream>& stream)
    {
        ImageFile file(0);
        std::vector<char> buffer(1 << 20);
        std::string why;
        if (!file.open(options.mosaic, buffer.data(), buffer.size(), why)) {
            report.warn(options.mosaic, why);
            return 1;
        }
        if (!stream->finish(*file.bytes())) {
            report.warn(options.mosaic, write_failure(options.mosaic, file, errno));
            return 1;
        }
        PoolTask removal([&stream] { stream.reset(); });
        removal.start(1);
        const bool placed = file.finish(options.no_sync ? OnDisk::whenever : OnDisk::now) && file.commit();
        const int cause = errno;
        removal.finish();
        if (!placed) {
            report.warn(options.mosaic, write_failure(options.mosaic, file, cause));
            return 1;
        }
        if (!options.quiet)
            std::cout << (options.null ? options.mosaic + '\0' : printable(options.mosaic) + '\n') << std::flush;
        return report.failed_count() > 0 ? 1 : 0;
    }

    // The runs of lattice columns that the footprints of `which` cover,
    // each widened by `widen` posts on either side (or to the tile columns
    // of the mosaic's extent, for `widen` 0), within the lattice; runs that
    // meet are one, so that the sliver fill never looks across a run's edge
    // at a height.
    std::vector<std::pair<long long, long long>> column_runs(const std::vector<std::size_t>& which, long long widen) const
    {
        const auto tile = static_cast<long long>(geotiff_tile);
        std::vector<std::pair<long long, long long>> spans;
        for (std::size_t k : which) {
            const Footprint& at = on_lattice[k].at;
            long long c0 = at.column - widen, c1 = at.column + static_cast<long long>(at.columns) + widen;
            if (widen == 0) { // out to the tiles' edges, counted from the extent's west column
                const long long o0 = c0 - extent.column, o1 = c1 - extent.column;
                c0 = extent.column + (o0 >= 0 ? o0 / tile : -((-o0 + tile - 1) / tile)) * tile;
                c1 = extent.column + (o1 >= 0 ? (o1 + tile - 1) / tile : -(-o1 / tile)) * tile;
            }
            spans.emplace_back(std::max(0ll, c0), std::min(static_cast<long long>(lattice.columns), c1));
        }
        std::sort(spans.begin(), spans.end());
        std::vector<std::pair<long long, long long>> runs;
        for (const auto& s : spans)
            if (!runs.empty() && s.first <= runs.back().second)
                runs.back().second = std::max(runs.back().second, s.second);
            else
                runs.push_back(s);
        return runs;
    }

    // Which of `runs` (sorted, apart) holds `column`.
    static std::size_t run_at(const std::vector<std::pair<long long, long long>>& runs, long long column)
    {
        return static_cast<std::size_t>(
            std::upper_bound(runs.begin(), runs.end(), std::pair{column, std::numeric_limits<long long>::max()}) -
            runs.begin() - 1);
    }

    // The most columns a band holds: those within a tile of a footprint.
    std::uint64_t reached_width() const
    {
        std::vector<std::size_t> all(on_lattice.size());
        std::iota(all.begin(), all.end(), 0);
        std::uint64_t width = 0;
        for (const auto& [c0, c1] : column_runs(all, static_cast<long long>(geotiff_tile)))
            width += static_cast<std::uint64_t>(c1 - c0);
        return std::max<std::uint64_t>(1, width);
    }

    bool say_the_bands(std::size_t slivers)
    {
        if (slivers)
            report.warn(options.mosaic, std::to_string(slivers) + " void posts between the transfers filled");
        if (options.verbose)
            report.tell(printable(options.mosaic) + ": made in " + std::to_string((extent.rows + band_rows - 1) / band_rows) +
                        " bands of " + std::to_string(band_rows) + " rows within --memory=" + mebibytes(budget()));
        if (options.within && !box_holds_a_height) {
            report.not_written(options.mosaic, "no transfer holds a valid height in --within's box");
            return false;
        }
        return true;
    }

    // A format written from the whole grid (a PNG, an r16, a TGA, in the
    // order of rows each asks for) made in bands: the bands' rows (4 bytes
    // a post, not a number for a void) spooled beside the image, north
    // first, then mapped as the grid that is written, its range then
    // known; the pages read from the file, not the run's own memory.
    int rows_spooled(const std::string& spool, const Georeference& place)
    {
        std::ofstream rows;
        struct Spooled { // removed however the run ends
            const std::string& name;
            ~Spooled() { remove_working_file(name); }
        } spooled{spool};
        if (!create_working_file(spool, [&] {
                rows.open(path_of(spool), std::ios::binary | std::ios::trunc);
                return rows.is_open();
            })) {
            report.not_written(options.mosaic, beside_failure("its rows could not be kept beside it", errno));
            return 1;
        }
        int spool_error = 0; // the first failure's
        std::size_t slivers = 0;
        const std::vector<float> none(extent.columns, std::numeric_limits<float>::quiet_NaN());
        const int made = make_bands(
            [&](const GeoTiffStream::BandTileAt* tile_at, std::size_t count, const std::vector<std::vector<char>>& reached) {
                // Each row from the reached tiles' posts, void elsewhere.
                std::vector<float> row(extent.columns);
                for (std::size_t r = 0; r < count; ++r) {
                    row = none;
                    const std::vector<char>& here = reached[r / geotiff_tile];
                    for (std::size_t x = 0; tile_at && x < here.size(); ++x)
                        if (here[x]) {
                            std::size_t stride = 0;
                            const float* from = (*tile_at)(r / geotiff_tile, x, stride) + r % geotiff_tile * stride;
                            std::copy_n(from, std::min(geotiff_tile, extent.columns - x * geotiff_tile),
                                        row.data() + x * geotiff_tile);
                        }
                    rows.write(reinterpret_cast<const char*>(row.data()),
                               static_cast<std::streamsize>(extent.columns * sizeof(float)));
                }
                if (!rows)
                    spool_error = errno;
                return static_cast<bool>(rows);
            },
            slivers);
        if (rows)
            rows.close();
        if (!rows && !spool_error)
            spool_error = errno;
        if (made != 0 || !rows) {
            report.not_written(options.mosaic,
                               made < 0 ? "" : beside_failure("its rows could not be kept beside it", spool_error));
            return 1;
        }
        if (!say_the_bands(slivers))
            return 1;
        banded = true;
        for (auto& heights : kept) // no band needs them now
            heights.reset();
        held = 0;
        SpooledPart part{0, extent.rows, extent.columns, place};
        if (!shaped_in_the_spool(spool, part))
            return 1;
        MappedFile mapped;
        if (!mapped.open(spool) || mapped.size() != part.at + part.rows * part.columns * sizeof(float)) {
            report.not_written(options.mosaic, "its rows could not be read back from beside it");
            return 1;
        }
        if (options.format == ImageFormat::tif)
            return geotiff_of_the_spool(mapped, part);
        whole = {HeightGrid{part.rows, part.columns, true, feet, {}}, Placement{part.place, ""}};
        whole.grid.row_starts.resize(part.rows);
        const float* first = static_cast<const float*>(mapped.data()) + part.at / sizeof(float);
        for (std::size_t i = 0; i < part.rows; ++i)
            whole.grid.row_starts[i] = first + i * part.columns;
        // The range a window of rows at a time, each given back once read.
        own = Heights{};
        const std::size_t window = std::max<std::size_t>(1, spool_window / (part.columns * sizeof(float)));
        for (std::size_t from = 0; from < part.rows; from += window) {
            HeightGrid rows = whole.grid;
            rows.rows = std::min(window, part.rows - from);
            rows.row_starts.assign(whole.grid.row_starts.begin() + static_cast<std::ptrdiff_t>(from),
                                   whole.grid.row_starts.begin() + static_cast<std::ptrdiff_t>(from + rows.rows));
            const Heights these = heights_of(rows);
            if (these.found)
                own.range = own.found ? HeightRange{std::min(own.range.low, these.range.low),
                                                    std::max(own.range.high, these.range.high)}
                                      : these.range;
            own.found = own.found || these.found;
            mapped.release(part.at + from * part.columns * sizeof(float), rows.rows * part.columns * sizeof(float));
        }
        range = options.ranged && !options.range_of_all ? &options.range : &own.range;
        if (options.tile == 0)
            as_the_engine_reads(options.engine, whole);
        map_and_report_seams();
        spool_part = &part;
        spool_name = spool;
        const int written = write();
        spool_part = nullptr;
        return written;
    }

    // What a working file beside the image failed at, with the system's
    // reason where there is one (a full disk, say).
    static std::string beside_failure(const std::string& what, int error)
    {
        return what + (error ? std::string(": ") + std::strerror(error) : std::string());
    }

    // The bytes of a spool's rows read before they are given back.
    static constexpr std::size_t spool_window = std::size_t{4} << 20;

    // The rows a spool holds for the writers: from byte `at`, rows x
    // columns posts, their place.
    struct SpooledPart {
        std::uint64_t at;
        std::size_t rows, columns;
        Georeference place;
    };

    // A GeoTIFF of the spooled rows, filled or resampled there, its tile
    // rows given to the stream as the whole mosaic's grid would be: every
    // tile reached (none is sparse in a filled or resampled grid); Int16
    // where the transfers were copied and every height stays whole, else
    // Float32. The rows two tile rows back given back as the stream goes.
    int geotiff_of_the_spool(const MappedFile& mapped, const SpooledPart& part)
    {
        const std::string tiles_spool = working_name_beside(options.mosaic, ".quorvel-tiles");
        const bool copied_16_bit = options.size_columns == 0 && std::none_of(on_lattice.begin(), on_lattice.end(), [](const Member& m) {
                                       return m.floats || m.from_mosaic;
                                   });
        const float* first = static_cast<const float*>(mapped.data()) + part.at / sizeof(float);
        const std::size_t columns = part.columns, row_bytes = columns * sizeof(float);
        const std::vector<std::vector<char>> all_reached(1, std::vector<char>((columns + geotiff_tile - 1) / geotiff_tile, 1));
        std::optional<GeoTiffStream> stream;
        for (bool floats : {!copied_16_bit, true}) {
            stream.emplace(part.rows, columns, floats, feet, &part.place, tile_threads, tiles_spool);
            bool taken = true;
            for (std::size_t r = 0; taken && r < part.rows; r += geotiff_tile) {
                const GeoTiffStream::BandTileAt tile_at = [first, columns, r](std::size_t, std::size_t x, std::size_t& stride) {
                    stride = columns;
                    return first + r * columns + x * geotiff_tile;
                };
                taken = stream->take_band(tile_at, all_reached); // the tile row before made by now
                if (r >= 2 * geotiff_tile)
                    mapped.release(part.at + (r - 2 * geotiff_tile) * row_bytes, geotiff_tile * row_bytes);
            }
            if (taken && stream->settle())
                break;
            if (floats || !stream->needs_floats()) {
                report.not_written(options.mosaic, beside_failure("its tiles could not be kept beside it", stream->error()));
                return 1;
            }
        }
        map_and_report_seams();
        return geotiff_laid_out(stream);
    }

    // A spool's rows read north first through its mapping, each window of
    // rows given back once passed, so that the pages read no longer count
    // in the run's memory.
    static std::function<const float*(std::size_t)> rows_of(const MappedFile& mapped, const SpooledPart& part)
    {
        const std::size_t window = std::max<std::size_t>(1, spool_window / (part.columns * sizeof(float)));
        auto released = std::make_shared<std::size_t>(0);
        return [&mapped, part, window, released](std::size_t i) {
            const std::size_t row_bytes = part.columns * sizeof(float);
            if (i >= *released + 2 * window) {
                mapped.release(part.at + *released * row_bytes, (i - window - *released) * row_bytes);
                *released = i - window;
            }
            return static_cast<const float*>(mapped.data()) + part.at / sizeof(float) + i * part.columns;
        };
    }

    // The engine's size, --size and the fill of the spooled rows, as
    // shape() makes them of the whole: the resampled rows added after the
    // bands' rows, the fill found from the rows as they are read (holding
    // the voids and the heights around them) and written into them.
    bool shaped_in_the_spool(const std::string& spool, SpooledPart& part)
    {
        if (engine && options.size_columns == 0)
            take_the_engine_size();
        if (options.size_columns > 0) {
            const Footprint ground = sized_ground();
            Georeference place = Mosaic(Lattice{lattice.place, 0, 0}, feet).place_of(ground);
            place.cell_width *= static_cast<double>(ground.columns) / static_cast<double>(options.size_columns);
            place.cell_height *= static_cast<double>(ground.rows) / static_cast<double>(options.size_rows);
            MappedFile mapped;
            std::ofstream out;
            if (mapped.open(spool))
                out.open(path_of(spool), std::ios::binary | std::ios::app);
            if (!out.is_open()) {
                report.not_written(options.mosaic, "its rows could not be read back from beside it");
                return false;
            }
            resampled_by_rows(extent.rows, extent.columns,
                              Footprint{ground.row - extent.row, ground.column - extent.column, ground.rows, ground.columns},
                              options.size_rows, options.size_columns, rows_of(mapped, part), [&](const float* row) {
                                  out.write(reinterpret_cast<const char*>(row),
                                            static_cast<std::streamsize>(options.size_columns * sizeof(float)));
                              });
            if (out)
                out.close();
            if (!out) {
                report.not_written(options.mosaic, beside_failure("its rows could not be kept beside it", errno));
                return false;
            }
            part = {std::uint64_t{extent.rows} * extent.columns * sizeof(float), options.size_rows, options.size_columns,
                    place};
        }
        if (!options.fill && !(engine && !options.keep_voids))
            return true;
        std::vector<std::pair<std::size_t, float>> filled;
        {
            MappedFile mapped;
            if (!mapped.open(spool)) {
                report.not_written(options.mosaic, "its rows could not be read back from beside it");
                return false;
            }
            if (!fill_voids_by_rows(part.rows, part.columns, rows_of(mapped, part), budget(), filled)) {
                report.not_written(options.mosaic, std::string(options.fill ? "--fill" : "--engine") +
                                                       ": its voids alone, and the heights around them, need more than "
                                                       "--memory=" + mebibytes(budget()));
                return false;
            }
        }
        // Written back a run of neighbouring voids at a time.
        std::fstream rows(path_of(spool), std::ios::binary | std::ios::in | std::ios::out);
        std::vector<float> run;
        for (std::size_t v = 0; v < filled.size() && rows;) {
            std::size_t w = v;
            run.clear();
            while (w < filled.size() && filled[w].first == filled[v].first + (w - v))
                run.push_back(filled[w++].second);
            rows.seekp(static_cast<std::streamoff>(part.at + filled[v].first * sizeof(float)));
            rows.write(reinterpret_cast<const char*>(run.data()), static_cast<std::streamsize>(run.size() * sizeof(float)));
            v = w;
        }
        if (rows)
            rows.close();
        if (!rows) {
            report.not_written(options.mosaic, beside_failure("its rows could not be kept beside it", errno));
            return false;
        }
        say_filled(filled.size());
        return true;
    }

    // The bands, north first, each given to the stream at once, its tile
    // rows' reached tiles where `tiles` finds them (null: none reached): 0
    // when all went, 1 when the stream refused a band, -1 when a transfer
    // could not be read again.
    using TileRows = std::function<bool(const GeoTiffStream::BandTileAt* tiles, std::size_t rows,
                                        const std::vector<std::vector<char>>& reached)>;
    int make_bands(const TileRows& take, std::size_t& slivers)
    {
        const std::size_t n = on_lattice.size();
        auto reaches = [&](std::size_t k, long long first, long long past) {
            const Footprint& at = on_lattice[k].at;
            return std::get<1>(valid[k]) >= std::get<0>(valid[k]) && at.row < past && at.row + static_cast<long long>(at.rows) > first;
        };
        for (std::size_t e0 = 0; e0 < extent.rows; e0 += band_rows) {
            const std::size_t e1 = std::min(extent.rows, e0 + band_rows);
            const long long b0 = extent.row + static_cast<long long>(e0), b1 = extent.row + static_cast<long long>(e1);
            // (Map tiles' rows may reach past the lattice's: void there.)
            const long long w0 = std::max(std::min(0ll, b0), b0 - static_cast<long long>(halo)),
                            w1 = std::min(std::max(static_cast<long long>(lattice.rows), b1), b1 + static_cast<long long>(halo));
            std::vector<std::size_t> here;
            for (std::size_t k = 0; k < n; ++k)
                if (reaches(k, b0, b1))
                    here.push_back(k);
            // Heights no later band needs make room for others.
            for (std::size_t k = 0; k < n; ++k)
                if (kept[k] && !reaches(k, w0, static_cast<long long>(lattice.rows))) {
                    held -= bytes_of(*kept[k]);
                    kept[k].reset();
                }
            if (here.empty()) { // nothing here: its tile rows are sparse
                if (!take(nullptr, e1 - e0, std::vector<std::vector<char>>((e1 - e0 + geotiff_tile - 1) / geotiff_tile)))
                    return 1;
                continue;
            }
            // The transfers that reach it (with its rows around): a mosaic
            // for each run of the tile columns they cover, the columns
            // between them holding nothing.
            std::vector<std::size_t> reach;
            for (std::size_t k = 0; k < n; ++k)
                if (reaches(k, w0, w1))
                    reach.push_back(k);
            const auto runs = column_runs(reach, 0);
            // Shared: a GeoTIFF's tiles are made of them while the next band is.
            const auto band_pieces = std::make_shared<std::vector<Mosaic>>();
            std::vector<Mosaic>& pieces = *band_pieces;
            pieces.reserve(runs.size());
            for (const auto& [c0, c1] : runs) {
                Lattice band = lattice;
                band.place.north -= static_cast<double>(w0) * lattice.place.cell_height;
                band.place.west += static_cast<double>(c0) * lattice.place.cell_width;
                band.rows = static_cast<std::size_t>(w1 - w0);
                band.columns = static_cast<std::size_t>(c1 - c0);
                pieces.emplace_back(band, feet);
                pieces.back().count_seams_in(b0 - w0, b1 - w0);
            }
            auto run_of = [&](long long column) { return run_at(runs, column); };
            // Those not kept read again `readers` at a time, added in order.
            std::vector<std::shared_ptr<const Mosaic::Prepared>> got(reach.size());
            std::vector<std::string> failures(reach.size());
            const bool all_read = in_order(
                reach.size(), readers,
                [&](std::size_t i) {
                    const std::size_t k = reach[i];
                    if ((got[i] = kept[k]))
                        return;
                    failures[i] = guarded([&] {
                                      TransferModules modules;
                                      got[i] = std::make_shared<Mosaic::Prepared>(prepared_of(
                                          k, read_placed(*plan[on_lattice[k].index].transfer, modules)));
                                      return Converted{};
                                  }).failure;
                },
                [&](std::size_t i) {
                    const std::size_t k = reach[i];
                    if (!failures[i].empty()) {
                        report.not_written(options.mosaic, options.transfers[on_lattice[k].index] +
                                                               " could not be read again: " + failures[i]);
                        return false;
                    }
                    if (!kept[k] && held + bytes_of(*got[i]) <= keep_at_most) { // kept for the bands after
                        held += bytes_of(*got[i]);
                        kept[k] = got[i];
                    }
                    Footprint at = on_lattice[k].at;
                    const std::size_t r = run_of(at.column);
                    at.row -= w0;
                    at.column -= runs[r].first;
                    pieces[r].add(k, *got[i], at);
                    got[i].reset();
                    return true;
                });
            if (!all_read)
                return -1;
            for (std::size_t r = 0; r < runs.size(); ++r) {
                const long long c0 = std::max(runs[r].first, fill_over.column),
                                c1 = std::min(runs[r].second, fill_over.column + static_cast<long long>(fill_over.columns));
                if (c0 < c1)
                    slivers += pieces[r].fill_slivers_of(
                        Footprint{0, c0 - runs[r].first, static_cast<std::size_t>(w1 - w0), static_cast<std::size_t>(c1 - c0)},
                        static_cast<std::size_t>(b0 - w0), static_cast<std::size_t>(b1 - w0));
                for (const auto& [pair, seam] : pieces[r].seams()) {
                    Seam& total = band_seams[pair];
                    total.posts += seam.posts;
                    total.largest_difference = std::max(total.largest_difference, seam.largest_difference);
                }
            }
            // Its tile rows given at once, each tile reached where a
            // transfer's footprint is.
            const std::size_t tiles = (extent.columns + geotiff_tile - 1) / geotiff_tile;
            std::vector<std::vector<char>> reached;
            for (std::size_t r = e0; r < e1; r += geotiff_tile) {
                const long long t0 = extent.row + static_cast<long long>(r),
                                t1 = t0 + static_cast<long long>(std::min(geotiff_tile, extent.rows - r));
                std::vector<char>& row = reached.emplace_back(tiles, 0);
                for (std::size_t k : here) {
                    const Footprint& at = on_lattice[k].at;
                    if (at.row >= t1 || at.row + static_cast<long long>(at.rows) <= t0)
                        continue;
                    const long long c0 = std::max(at.column, extent.column) - extent.column,
                                    c1 = std::min(at.column + static_cast<long long>(at.columns),
                                                  extent.column + static_cast<long long>(extent.columns)) -
                                         extent.column;
                    for (long long x = c0 / static_cast<long long>(geotiff_tile); c0 < c1 && x * static_cast<long long>(geotiff_tile) < c1; ++x)
                        row[static_cast<std::size_t>(x)] = 1;
                }
                if (this->tiles) // map tiles take every post the band holds, as the mosaic made whole hands them
                    for (const auto& [c0, c1] : runs)
                        for (long long x = (c0 - extent.column) / static_cast<long long>(geotiff_tile);
                             x * static_cast<long long>(geotiff_tile) < c1 - extent.column; ++x)
                            row[static_cast<std::size_t>(x)] = 1;
            }
            const GeoTiffStream::BandTileAt tile_at = [band_pieces, runs, b0, w0, west = extent.column](
                                                          std::size_t y, std::size_t x, std::size_t& stride) {
                const long long row = b0 + static_cast<long long>(y * geotiff_tile) - w0,
                                column = west + static_cast<long long>(x * geotiff_tile);
                const std::size_t run = run_at(runs, column);
                const Mosaic& piece = (*band_pieces)[run];
                stride = piece.stride();
                return piece.posts_of(Footprint{row, column - runs[run].first, 0, 0});
            };
            if (options.within && !box_holds_a_height)
                box_holds_a_height = holds_a_height(pieces, runs, b0, b1, w0);
            if (!take(&tile_at, e1 - e0, reached))
                return 1;
        }
        return 0;
    }

    static int usage(const std::string& problem)
    {
        std::cerr << "quorvel: " << problem << " (see quorvel --help)\n";
        return 2;
    }

    void fail(std::size_t i, const std::string& why)
    {
        report.failed(options.transfers[i], why);
        plan[i].fails(why);
    }

    // The plan: every transfer found, the same files named twice joined once,
    // the image not written over an input; false, said, where the image
    // cannot be written.
    bool find()
    {
        plan.resize(count);
        // On every processor, as a batch finds its transfers: each one's
        // folder, modules and identities apart from every other's.
        on_pool(count, static_cast<unsigned>(std::max(1, jobs) - 1), [&](std::size_t i, unsigned) {
            plan[i] = planned(options.transfers[i], options.mosaic, "", "", options.format);
        });
        check_plan(plan, options.transfers, true);
        // A fault of the one image, alike in every transfer, said once as
        // the mosaic's.
        for (const Planned& p : plan)
            if (p.of_its_files) {
                report.not_written(options.mosaic, p.why);
                return false;
            }
        for (std::size_t i = 0; i < count; ++i)
            if (plan[i].outcome == Planned::Outcome::fails)
                report.failed(options.transfers[i], plan[i].why);
        return true;
    }

    // Each transfer read for its place.
    void read_places()
    {
        std::vector<Member> found(count);
        std::vector<std::string> whys(count);
        in_order(
            count, static_cast<std::size_t>(std::max(1, jobs)),
            [&](std::size_t i) {
                if (!plan[i].converts())
                    return;
                Member& member = found[i];
                member.index = i;
                std::string& why = whys[i];
                Converted read = guarded([&] {
                    TransferModules m;
                    const GeoreferencedGrid placed = read_placement_only(*plan[i].transfer, m);
                    if (!placed.place.where) {
                        why = placed.place.why_not.find("has no") != std::string::npos
                                  ? "no georeferencing (IREF, XREF, RSDF): it cannot be placed in a mosaic"
                                  : "its georeferencing cannot be read (" + placed.place.why_not +
                                        "): it cannot be placed in a mosaic";
                    } else {
                        member.where = *placed.place.where;
                        member.rows = placed.grid.rows;
                        member.columns = placed.grid.columns;
                        member.feet = placed.grid.feet;
                        member.floats = placed.grid.floats;
                    }
                    return Converted{};
                });
                if (!read.failure.empty())
                    why = read.failure;
            },
            [&](std::size_t i) {
                if (!plan[i].converts())
                    return;
                if (!whys[i].empty())
                    fail(i, whys[i]);
                else
                    members.push_back(found[i]);
            });
    }

    // The lattice the most transfers share, or the one --crs and --spacing
    // ask for.
    bool choose_the_lattice()
    {
        if (tiles)
            return choose_the_tiles_lattice();
        std::vector<Georeference> places;
        for (const Member& m : members)
            places.push_back(m.where);
        std::string why_not;
        origin = choose_lattice(places, {options.crs_datum.empty() ? nullptr : datum_coded(options.crs_datum),
                                         options.crs_zone, options.spacing, options.spacing_in_arc_seconds},
                                why_not);
        if (!why_not.empty()) {
            report.not_written(options.mosaic, why_not);
            return false;
        }
        // Not one transfer placed: there is no lattice to put anything on.
        if (!origin) {
            report.not_written(options.mosaic, std::to_string(report.failed_count()) + " of " + std::to_string(count) +
                                                   " transfers cannot be joined" +
                                                   (options.keep_going ? "" : " (--keep-going makes the mosaic of the rest)"));
            return false;
        }
        return true;
    }

    // Map tiles: a lattice of max zoom's pixels in Web Mercator, its origin
    // the world's north-west corner, so that its posts are the tiles'
    // pixels (every transfer resampled into it, as into any other system).
    // Max zoom, unless --zoom gives it: the smallest whose pixels are no
    // larger on the ground than the finest posts, at the region's middle
    // latitude.
    bool choose_the_tiles_lattice()
    {
        if (members.empty()) {
            report.not_written(options.mosaic, std::to_string(report.failed_count()) + " of " + std::to_string(count) +
                                                   " transfers cannot be joined" +
                                                   (options.keep_going ? "" : " (--keep-going makes the mosaic of the rest)"));
            return false;
        }
        const Datum* wgs84 = datum_coded("WGE");
        Georeference degrees;
        degrees.datum = wgs84;
        static const std::vector<ShiftGrid> no_grids;
        double finest = 0, south = 90, north = -90;
        for (const Member& m : members) {
            // Seconds of arc as metres along a meridian, on the sphere.
            const double metres = m.where.geographic() ? m.where.cell_height * web_mercator::radius * std::numbers::pi / 180
                                                       : std::min(m.where.cell_width, m.where.cell_height);
            finest = finest == 0 ? metres : std::min(finest, metres);
            // Its corners' latitudes (none where it cannot be carried: it
            // fails when it is put on the lattice).
            std::string why;
            const bool nad27 = std::string(m.where.datum->code) == "NAS";
            const SystemMap to_degrees(m.where, degrees, nad27 ? nad27_grids(datum_grid_folder(), grids_problem) : no_grids,
                                       why);
            for (double row : {0.0, static_cast<double>(m.rows)})
                for (double column : {0.0, static_cast<double>(m.columns)}) {
                    double longitude, latitude;
                    if (why.empty() && to_degrees.map(m.where.west + column * m.where.cell_width,
                                                      m.where.north - row * m.where.cell_height, longitude, latitude)) {
                        south = std::min(south, latitude);
                        north = std::max(north, latitude);
                    }
                }
        }
        max_zoom = options.max_zoom >= 0 ? options.max_zoom
                                         : default_max_zoom(finest, south <= north ? (south + north) / 2 : 0, tile_size);
        Georeference place;
        place.datum = wgs84;
        place.utm_zone = web_mercator_zone;
        place.west = -web_mercator::half_world;
        place.north = web_mercator::half_world;
        place.cell_width = place.cell_height = pixel_size(max_zoom, tile_size);
        origin = place;
        return true;
    }

    // Each transfer on the lattice copied; any other resampled into it,
    // its footprint the lattice's posts around its outline carried into
    // the mosaic's system.
    bool put_on_the_lattice()
    {
        // The NAD27 grids, read only when a transfer's datum differs from the
        // mosaic's.
        static const std::vector<ShiftGrid> no_grids;
        auto grids_for = [&](const Georeference& where) -> const std::vector<ShiftGrid>& {
            return where.datum == origin->datum ? no_grids : nad27_grids(datum_grid_folder(), grids_problem);
        };
        if (!options.within && !one_vertical_datum(members))
            return false;
        for (Member& m : members) {
            std::string why;
            m.at = footprint_on(*origin, m.where, m.rows, m.columns, why);
            if (why.empty()) {
                on_lattice.push_back(m);
                continue;
            }
            std::string from_why, to_why;
            const std::vector<ShiftGrid>& nad27 = grids_for(m.where);
            m.from_mosaic = std::make_shared<SystemMap>(*origin, m.where, nad27, from_why);
            const SystemMap into_mosaic(m.where, *origin, nad27, to_why);
            if (!from_why.empty() || !to_why.empty()) {
                const std::string& reason = to_why.empty() ? from_why : to_why;
                fail(m.index, "it cannot be joined to the mosaic in " + system_name(*origin) + ": " + reason +
                                  (reason.find("not installed") != std::string::npos ? " (" + grids_problem + ")" : ""));
                continue;
            }
            if (const std::string outside = outline_on(*origin, m.where, m.rows, m.columns, into_mosaic, m.at);
                !outside.empty()) {
                fail(m.index, outside + ", so it cannot be joined to the mosaic in " + system_name(*origin));
                continue;
            }
            on_lattice.push_back(m);
        }
        if (report.failed_count() > 0 && !options.keep_going) {
            report.not_written(options.mosaic, std::to_string(report.failed_count()) + " of " + std::to_string(count) +
                                                   " transfers cannot be joined (--keep-going makes the mosaic of the rest)");
            return false;
        }
        if (on_lattice.empty()) {
            report.not_written(options.mosaic, "no transfer can be joined");
            return false;
        }
        return !options.within || (keep_within() && one_vertical_datum(on_lattice));
    }

    // --within: the box's posts on the lattice, and only the transfers whose
    // footprint reaches them (or comes within sliver_reach of them) kept, to
    // be read past their placement.
    bool keep_within()
    {
        const double* b = options.within_box;
        Georeference box;
        box.datum = datum_coded(options.within_datum);
        box.utm_zone = options.within_zone;
        box.west = b[0];
        box.north = b[3];
        box.cell_width = b[2] - b[0];
        box.cell_height = b[3] - b[1];
        static const std::vector<ShiftGrid> no_grids;
        const std::vector<ShiftGrid>& nad27 =
            box.datum == origin->datum ? no_grids : nad27_grids(datum_grid_folder(), grids_problem);
        std::string why;
        const SystemMap into_mosaic(box, *origin, nad27, why);
        if (why.empty())
            why = box_on(*origin, box, into_mosaic, within);
        if (!why.empty()) {
            report.not_written(options.mosaic, "--within's box cannot be cut from the mosaic in " + system_name(*origin) +
                                                   ": " + why);
            return false;
        }
        std::erase_if(on_lattice, [&](const Member& m) { return !footprints_meet(m.at, within, sliver_reach); });
        report.note(options.mosaic, std::to_string(on_lattice.size()) + " of " + std::to_string(count) +
                                        " transfers reach --within's box");
        if (on_lattice.empty()) {
            report.not_written(options.mosaic, "no transfer reaches --within's box");
            return false;
        }
        return true;
    }

    // Heights above two vertical datums (NGVD 1929 and NAVD 1988 differ by
    // up to 2 m) make no one surface: refused, naming both. The mosaic's
    // datum is theirs where every transfer names it, else none.
    bool one_vertical_datum(const std::vector<Member>& joined)
    {
        const Member* named = nullptr;
        bool every = true;
        for (const Member& m : joined) {
            if (m.where.vertical_datum.empty()) {
                every = false;
            } else if (!named) {
                named = &m;
            } else if (vertical_datum_name(m.where.vertical_datum) != vertical_datum_name(named->where.vertical_datum)) {
                report.not_written(options.mosaic, "its heights would be on two vertical datums, " +
                                                       options.transfers[named->index] + " on " +
                                                       vertical_datum_name(named->where.vertical_datum) + " and " +
                                                       options.transfers[m.index] + " on " +
                                                       vertical_datum_name(m.where.vertical_datum));
                return false;
            }
        }
        origin->vertical_datum = named && every ? named->where.vertical_datum : "";
        return true;
    }

    // The lattice: the union of the footprints, its north-west post first,
    // within what a mosaic holds whatever --size asks (its posts are
    // allocated), and what is written no larger than the format holds.
    bool frame_the_lattice()
    {
        // Each footprint lies within posts_far of the origin and spans at most
        // longest_mosaic_side posts (footprint_on, outline_on), so these sums
        // and differences stay far within a long long.
        long long top = on_lattice[0].at.row, left = on_lattice[0].at.column, bottom = top, right = left;
        for (const Member& m : on_lattice) {
            top = std::min(top, m.at.row);
            left = std::min(left, m.at.column);
            bottom = std::max(bottom, m.at.row + static_cast<long long>(m.at.rows));
            right = std::max(right, m.at.column + static_cast<long long>(m.at.columns));
        }
        if (options.within) { // the box whole, past the transfers where it reaches farther
            top = std::min(top, within.row);
            left = std::min(left, within.column);
            bottom = std::max(bottom, within.row + static_cast<long long>(within.rows));
            right = std::max(right, within.column + static_cast<long long>(within.columns));
        }
        const auto lattice_rows = static_cast<unsigned long long>(bottom - top),
                   lattice_columns = static_cast<unsigned long long>(right - left);
        // A GeoTIFF made in bands holds a band at a time, so its rectangle
        // may be of any size (a BigTIFF past 4 GB); the others hold their
        // rectangle or their grid whole.
        const bool streamed = options.format == ImageFormat::tif && !tiles && !engine && !options.within &&
                              !options.fill && options.size_columns == 0;
        const unsigned long long most = streamed ? ~0ull : most_mosaic_posts;
        if (!rectangle_within(lattice_rows, lattice_columns, longest_mosaic_side, most)) {
            report.not_written(options.mosaic, "the transfers span " + std::to_string(lattice_columns) + " by " +
                                                   std::to_string(lattice_rows) +
                                                   " posts, more than a mosaic holds (2,147,483,648 posts" +
                                                   (options.size_columns ? ", before --size resamples them" : "") + ")");
            return false;
        }
        lattice_top = top;
        lattice_left = left;
        lattice.place = *origin;
        lattice.place.west += static_cast<double>(left) * origin->cell_width;
        lattice.place.north -= static_cast<double>(top) * origin->cell_height;
        lattice.rows = static_cast<std::size_t>(bottom - top);
        lattice.columns = static_cast<std::size_t>(right - left);
        for (Member& m : on_lattice) {
            m.at.row -= top;
            m.at.column -= left;
        }
        within.row -= top;
        within.column -= left;
        if (tiles) {
            if (const std::size_t pieces = pieces_of(on_lattice); pieces > 1)
                report.tell("the transfers neither touch nor overlap: the tiles have " + std::to_string(pieces) +
                            " separate pieces");
            return true;
        }
        if (engine && origin && origin->geographic()) {
            report.not_written(options.mosaic,
                               "--engine needs a mosaic in metres, and these transfers are in " + system_name(*origin));
            return false;
        }
        const std::size_t side = format_of(options.format).largest_side;
        const std::size_t image_rows = options.size_rows    ? options.size_rows
                                       : options.within ? within.rows
                                                        : lattice.rows,
                          image_columns = options.size_columns ? options.size_columns
                                          : options.within     ? within.columns
                                                               : lattice.columns;
        if (!rectangle_within(image_rows, image_columns, side, most)) {
            report.not_written(options.mosaic, "the mosaic would be " + std::to_string(image_columns) + " by " +
                                                   std::to_string(image_rows) + " posts, more than a " +
                                                   format_of(options.format).name + " image holds (at most " +
                                                   std::to_string(side) +
                                                   " on a side and 2,147,483,648 posts; --size resamples it)");
            return false;
        }
        if (const std::size_t pieces = pieces_of(on_lattice); pieces > 1)
            report.tell("the transfers neither touch nor overlap: the mosaic has " + std::to_string(pieces) +
                        " separate pieces");
        return true;
    }

    // Each transfer read again and its posts added, in the run's order.
    bool add_the_transfers()
    {
        // Map tiles hold metres.
        feet = !tiles && std::all_of(on_lattice.begin(), on_lattice.end(), [](const Member& m) { return m.feet; });
        try {
            mosaic.emplace(lattice, feet);
        } catch (const std::bad_alloc&) {
            report.not_written(options.mosaic, "not enough memory for a mosaic of " + std::to_string(lattice.columns) +
                                                   " by " + std::to_string(lattice.rows) + " posts");
            return false;
        }
        // The transfers read `jobs` at a time in parallel, each added in order.
        struct Read {
            std::unique_ptr<TransferModules> modules;
            GeoreferencedGrid placed;
            Mosaic::Prepared prepared; // a transfer on the lattice, decoded as it is read
            Nodes nodes;               // map tiles: where the nodes of its footprint fall in its grid
            std::string failure;
        };
        std::vector<Read> reads(on_lattice.size());
        bool given_up = false;
        in_order(
            on_lattice.size(), static_cast<std::size_t>(std::max(1, jobs)),
            [&](std::size_t k) {
                Read& r = reads[k];
                Converted read = guarded([&] {
                    r.modules = std::make_unique<TransferModules>();
                    r.placed = read_placed(*plan[on_lattice[k].index].transfer, *r.modules);
                    // A DEM's header gave its size; its profiles, its form.
                    const Member& m = on_lattice[k];
                    if (r.placed.grid.rows != m.rows || r.placed.grid.columns != m.columns)
                        throw Failure("its grid is " + std::to_string(r.placed.grid.columns) + " by " +
                                      std::to_string(r.placed.grid.rows) + " posts, not the " +
                                      std::to_string(m.columns) + " by " + std::to_string(m.rows) +
                                      " its placement gave");
                    on_lattice[k].floats = r.placed.grid.floats;
                    if (!on_lattice[k].from_mosaic) {
                        r.prepared = Mosaic::prepare(r.placed.grid, feet);
                        r.placed = GeoreferencedGrid{};
                        r.modules.reset();
                    } else if (tiles) {
                        r.nodes = nodes_of(Located{&lattice, &on_lattice[k]});
                    }
                    return Converted{};
                });
                r.failure = read.failure;
            },
            [&](std::size_t k) {
                const Member& m = on_lattice[k];
                Read& r = reads[k];
                if (r.failure.empty() && !given_up) {
                    Converted added = guarded([&] {
                        if (!m.from_mosaic) {
                            mosaic->add(k, r.prepared, m.at);
                        } else {
                            const Located context{&lattice, &m, tiles ? &r.nodes : nullptr};
                            mosaic->add_resampled(k, r.placed.grid, m.at, locate, &context, threads);
                        }
                        return Converted{};
                    });
                    r.failure = added.failure;
                }
                if (!r.failure.empty()) {
                    fail(m.index, r.failure);
                    given_up = given_up || !options.keep_going;
                }
                r = Read{}; // its modules and grid no longer held
            });
        if (given_up) {
            report.not_written(options.mosaic, "");
            return false;
        }
        extent = mosaic->valid_extent();
        if (extent.rows == 0) {
            report.not_written(options.mosaic, "no transfer holds a valid height");
            return false;
        }
        return true;
    }

    // The slivers filled, the engine's size, --size and --fill (for an
    // engine, which imports no holes, unless --keep-voids): the grid that
    // is written.
    bool shape()
    {
        if (const std::size_t slivers = mosaic->fill_slivers_of(extent))
            report.warn(options.mosaic, std::to_string(slivers) + " void posts between the transfers filled");
        // --within: the box's posts, filled as the whole mosaic's are.
        if (options.within) {
            extent = within;
            bool any = false;
            for (std::size_t r = 0; r < extent.rows && !any; ++r) {
                const float* row = mosaic->posts_of(extent) + r * mosaic->stride();
                any = std::any_of(row, row + extent.columns, [](float v) { return !std::isnan(v); });
            }
            if (!any) {
                report.not_written(options.mosaic, "no transfer holds a valid height in --within's box");
                return false;
            }
        }
        if (tiles) {
            if (options.fill)
                if (const std::size_t filled = fill_voids(mosaic->posts_of(extent), extent.rows, extent.columns, mosaic->stride()))
                    report.warn(options.mosaic, "--fill filled " + std::to_string(filled) + " void posts");
            whole = {mosaic->as_grid(extent), Placement{mosaic->place_of(extent), ""}};
            return true;
        }
        if (engine && options.size_columns == 0)
            take_the_engine_size();
        const bool fill = options.fill || (engine && !options.keep_voids);
        auto said = [&](std::size_t filled) { say_filled(filled); };
        if (options.size_columns > 0) {
            const Footprint ground = sized_ground();
            Georeference place = mosaic->place_of(ground);
            place.cell_width *= static_cast<double>(ground.columns) / static_cast<double>(options.size_columns);
            place.cell_height *= static_cast<double>(ground.rows) / static_cast<double>(options.size_rows);
            sized = mosaic->resampled(ground, options.size_rows, options.size_columns);
            if (fill)
                said(fill_voids(sized.data(), options.size_rows, options.size_columns, options.size_columns));
            whole = {heights_grid(sized.data(), options.size_rows, options.size_columns, options.size_columns, feet),
                     Placement{place, ""}};
        } else {
            if (fill)
                said(fill_voids(mosaic->posts_of(extent), extent.rows, extent.columns, mosaic->stride()));
            // 16-bit posts joined by copying alone, their heights still
            // whole, are kept in a GeoTIFF as Int16.
            HeightGrid kept;
            const bool copied_16_bit = std::none_of(on_lattice.begin(), on_lattice.end(), [](const Member& m) {
                return m.floats || m.from_mosaic;
            });
            const bool as_16_bit = options.format == ImageFormat::tif && copied_16_bit &&
                                   whole_heights_grid(mosaic->posts_of(extent), extent.rows, extent.columns,
                                                      mosaic->stride(), feet, kept);
            whole = {as_16_bit ? std::move(kept) : mosaic->as_grid(extent), Placement{mosaic->place_of(extent), ""}};
            // Its tiles that no transfer reaches, void, left sparse as the
            // bands leave them.
            if (options.format == ImageFormat::tif && !fill)
                reached_tiles = mosaic->tiles_reached(extent, geotiff_tile);
        }
        // Tiles are cut from the rows north first, each turned as the engine
        // reads it.
        if (options.tile == 0)
            as_the_engine_reads(options.engine, whole);
        return true;
    }

    void take_the_engine_size()
    {
        const EngineSize size = options.tile > 0 ? engine_tiled_size_of(options.tile, extent.rows, extent.columns)
                                                 : engine_size_of(options.engine, extent.rows, extent.columns);
        options.size_rows = size.rows;
        options.size_columns = size.columns;
        options.size_square = size.square;
    }

    // With --size, the mosaic resampled over the same ground (N: the
    // rectangle padded to a square about its centre, the padding void
    // until filled).
    Footprint sized_ground() const
    {
        Footprint ground = extent;
        if (options.size_square) {
            const std::size_t square = std::max(extent.rows, extent.columns);
            ground.row -= static_cast<long long>((square - extent.rows) / 2);
            ground.column -= static_cast<long long>((square - extent.columns) / 2);
            ground.rows = ground.columns = square;
        }
        return ground;
    }

    void say_filled(std::size_t filled)
    {
        if (filled == 0)
            return;
        if (options.fill)
            report.warn(options.mosaic, "--fill filled " + std::to_string(filled) + " void posts");
        else
            report.warn(options.mosaic, std::to_string(filled) +
                                            " void posts filled, as engines import no holes (--keep-voids keeps them)");
    }

    // One map for the whole mosaic, and the seams worth a line.
    void map_and_report_seams()
    {
        if (!banded) {
            own = heights_of(whole.grid);
            range = options.ranged && !options.range_of_all ? &options.range : &own.range;
        }
        const double step =
            format_of(options.format).kind == FormatKind::heightmap && range ? heightmap_step(*range) : 1.0;
        // A transfer by its modules' name (1107), or by its name on the command
        // line where another has the same modules' name.
        auto seam_name = [&](std::size_t k) {
            const std::string& stem = plan[on_lattice[k].index].transfer->stem;
            const bool shared = std::count_if(on_lattice.begin(), on_lattice.end(), [&](const Member& m) {
                                    return plan[m.index].transfer->stem == stem;
                                }) > 1;
            return printable(shared ? options.transfers[on_lattice[k].index] : stem);
        };
        for (const auto& [pair, seam] : banded ? band_seams : mosaic->seams()) {
            if (!options.verbose && seam.largest_difference <= step)
                continue;
            report.tell("seam " + seam_name(pair.first) + " | " + seam_name(pair.second) + ": " +
                        std::to_string(seam.posts) + (seam.posts == 1 ? " post" : " posts") +
                        " shared, largest difference " + height_text(seam.largest_difference, step) +
                        (feet ? " ft" : " m"));
        }
    }

    // The tiles over `posts` (of the lattice), into the container FILE
    // names: `give` hands the tiler its rows of tiles, false when the run
    // ends without the file.
    int write_map_tiles(const Footprint& posts, unsigned encoding_threads, const std::function<bool(Tiler&)>& give)
    {
        const PixelExtent region{lattice_top + posts.row, lattice_left + posts.column,
                                 static_cast<long long>(posts.rows), static_cast<long long>(posts.columns)};
        TilerSettings settings;
        settings.encoding = tiles->encoding;
        settings.tile_size = tile_size;
        settings.max_zoom = max_zoom;
        settings.min_zoom = options.min_zoom >= 0 ? options.min_zoom : default_min_zoom(region, max_zoom, tile_size);
        settings.threads = encoding_threads;
        std::size_t written = 0;
        bool given = true;
        Converted made = guarded([&] {
            const std::unique_ptr<TileSetWriter> file = open_tile_set(path_of(options.mosaic));
            Tiler tiler(settings, region, *file);
            if (!(given = give(tiler)))
                return Converted{};
            const Bounds b = bounds_of(region, max_zoom, tile_size);
            TileSetInfo info;
            info.min_zoom = settings.min_zoom;
            info.max_zoom = settings.max_zoom;
            info.west = b.west;
            info.south = b.south;
            info.east = b.east;
            info.north = b.north;
            info.center_longitude = (b.west + b.east) / 2;
            info.center_latitude = (b.south + b.north) / 2;
            info.center_zoom = settings.min_zoom;
            info.encoding = encoding_name(tiles->encoding);
            info.tile_size = tile_size;
            info.name = name_of(path_of(options.mosaic).stem());
            info.description = std::string("Heights of ") + std::to_string(on_lattice.size()) +
                               (on_lattice.size() == 1 ? " DEM" : " DEMs") + ", " + tiles->name + "-encoded";
            file->finish(info);
            written = tiler.tiles_written();
            return Converted{};
        });
        if (!made.failure.empty()) {
            // The tile sets' writers name their file, as the report does.
            if (const std::string named = path_of(options.mosaic).string() + ": "; made.failure.starts_with(named))
                made.failure.erase(0, named.size());
            report.warn(options.mosaic, made.failure);
            return 1;
        }
        if (!given)
            return 1;
        if (options.verbose)
            report.tell(options.mosaic + ": " + std::to_string(written) + " tiles at zooms " +
                        std::to_string(settings.min_zoom) + " to " + std::to_string(settings.max_zoom));
        if (!options.quiet)
            std::cout << (options.null ? options.mosaic + '\0' : printable(options.mosaic) + '\n') << std::flush;
        return report.failed_count() > 0 ? 1 : 0;
    }

    // The tiles of the mosaic made whole, a row of max zoom's tiles at a
    // time from its posts (none outside its lattice).
    int write_map_tiles()
    {
        return write_map_tiles(extent, threads, [&](Tiler& tiler) {
            const auto t = static_cast<std::size_t>(tile_size);
            std::vector<float> row(t * tiler.columns());
            const float* posts = mosaic->posts_of(Footprint{});
            for (long long k = 0; k < tiler.tile_rows(); ++k) {
                in_bands(t, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
                    for (std::size_t r = begin; r < end; ++r) {
                        const long long lr = (tiler.first_tile_row() + k) * tile_size + static_cast<long long>(r) - lattice_top;
                        float* into = row.data() + r * tiler.columns();
                        for (std::size_t j = 0; j < tiler.columns(); ++j) {
                            const long long lc = tiler.first_column() + static_cast<long long>(j) - lattice_left;
                            into[j] = lr >= 0 && lc >= 0 && lr < static_cast<long long>(lattice.rows) &&
                                              lc < static_cast<long long>(lattice.columns)
                                          ? posts[static_cast<std::size_t>(lr) * lattice.columns + static_cast<std::size_t>(lc)]
                                          : std::numeric_limits<float>::quiet_NaN();
                        }
                    }
                });
                tiler.add_row(row.data());
            }
            return true;
        });
    }

    int write()
    {
        if (tiles)
            return write_map_tiles();
        if (options.tile > 0)
            return write_tiles();
        const OnDisk when = options.no_sync ? OnDisk::whenever : OnDisk::now;
        Converted written = guarded([&] {
            return write_placed(whole, options.mosaic, 0, options, takes_range(format_of(options.format)) ? range : nullptr,
                                threads, when, reached_tiles.empty() ? nullptr : &reached_tiles);
        });
        for (const std::string& w : written.warnings)
            report.warn(options.mosaic, w);
        if (written.failure.empty())
            written.failure = commit_set(written);
        if (!written.failure.empty()) {
            report.warn(options.mosaic, written.failure);
            return 1;
        }
        if (!options.quiet)
            std::cout << (options.null ? options.mosaic + '\0' : printable(options.mosaic) + '\n') << std::flush;
        if (engine && !options.quiet)
            std::cout << engine_settings(options.engine, *range, whole.place.where->cell_width,
                                         std::abs(whole.place.where->cell_height), whole.grid.rows, whole.grid.columns)
                      << std::flush;
        return report.failed_count() > 0 ? 1 : 0;
    }

    // --tile: the set's rows given to the tiles' writer north first, a band
    // of a tile's height at a time; each tile listed as it is in place.
    int write_tiles()
    {
        const Georeference& place = *whole.place.where;
        EngineTiles tiles(options, place, whole.grid.rows, whole.grid.columns, whole.grid.floats, whole.grid.feet,
                          *range, threads, [&](const std::string& name, const Converted& tile) {
                              for (const std::string& w : tile.warnings)
                                  report.warn(name, w);
                              if (tile.skipped)
                                  report.note(name, "skipped, in place as this run would write it");
                              else if (!options.quiet)
                                  std::cout << (options.null ? name + '\0' : printable(name) + '\n') << std::flush;
                          });
        // From a spool, each tile's rows read from it as the tile is
        // written: none of the set's rows held, nor its pages mapped.
        if (spool_part) {
            std::ifstream spooled(path_of(spool_name), std::ios::binary);
            const std::size_t side = options.tile, step = side - 1;
            std::vector<float> block(side * side);
            for (std::size_t from = 0; from + side <= whole.grid.rows; from += step) {
                const std::string why = tiles.add_tile_row([&](std::size_t i) {
                    std::vector<const unsigned char*> starts(side);
                    for (std::size_t r = 0; r < side; ++r) {
                        spooled.seekg(static_cast<std::streamoff>(
                            spool_part->at + ((from + r) * spool_part->columns + i * step) * sizeof(float)));
                        spooled.read(reinterpret_cast<char*>(block.data() + r * side),
                                     static_cast<std::streamsize>(side * sizeof(float)));
                        starts[r] = reinterpret_cast<const unsigned char*>(block.data() + r * side);
                    }
                    return spooled ? starts : std::vector<const unsigned char*>{};
                });
                if (!why.empty()) {
                    report.warn(options.mosaic, why);
                    return 1;
                }
            }
        }
        for (std::size_t from = 0; !spool_part && from < whole.grid.rows; from += options.tile) {
            HeightGrid band = whole.grid;
            band.rows = std::min(options.tile, whole.grid.rows - from);
            band.row_starts.assign(whole.grid.row_starts.begin() + static_cast<std::ptrdiff_t>(from),
                                   whole.grid.row_starts.begin() + static_cast<std::ptrdiff_t>(from + band.rows));
            if (const std::string why = tiles.add(band); !why.empty()) {
                report.warn(options.mosaic, why);
                return 1;
            }
        }
        if (!options.quiet)
            std::cout << engine_tile_settings(options.engine, *range, place.cell_width, std::abs(place.cell_height),
                                              options.tile, whole.grid.rows, whole.grid.columns)
                      << std::flush;
        return report.failed_count() > 0 ? 1 : 0;
    }

    Options options;
    const bool engine;
    const TileFormat* tiles; // map tiles, or null for an image
    const int tile_size;
    int max_zoom = 0;
    long long lattice_top = 0, lattice_left = 0; // the lattice's first post on its origin's

    const std::size_t count;
    const int jobs;
    const unsigned threads;
    std::vector<Planned> plan;
    Report report;
    std::vector<Member> members, on_lattice;
    std::optional<Georeference> origin;
    std::string grids_problem;
    Lattice lattice;
    bool feet = false;
    std::optional<Mosaic> mosaic;
    Footprint extent;
    // In bands: the rows around a band the sliver fill looks across, the
    // band's rows, each transfer's heights kept (null: read again when a
    // band needs it) and the rectangle of its valid posts (top, bottom,
    // left, right; bottom above top for none), the seams summed.
    static constexpr std::size_t halo = 4;
    std::size_t band_rows = 0, readers = 1; // transfers read at once
    std::uint64_t keep_at_most = 0, held = 0; // the bytes of transfers' heights kept between bands
    bool banded = false;
    std::vector<std::shared_ptr<const Mosaic::Prepared>> kept;
    std::vector<std::tuple<long long, long long, long long, long long>> valid;
    std::vector<std::size_t> dropped;
    std::map<std::pair<std::size_t, std::size_t>, Seam> band_seams;
    Footprint within; // --within's box on the lattice
    Footprint fill_over; // in bands: the valid posts' rectangle, whose slivers are filled
    bool box_holds_a_height = false; // in bands: a valid height given in --within's box
    std::uint64_t bands_at_once = 1; // in bands: 2 where a GeoTIFF's band is deflated while the next is made
    unsigned tile_threads = 1; // in bands: the threads encoding map tiles, or making a GeoTIFF's
    std::vector<float> sized;
    const SpooledPart* spool_part = nullptr; // the rows written, when spooled, and their file
    std::string spool_name;
    std::vector<char> reached_tiles; // a GeoTIFF's, by tile: empty for all
    GeoreferencedGrid whole;
    Heights own;
    const HeightRange* range = nullptr;
};

} // namespace

int run_mosaic(const Options& given)
{
    return MosaicRun(given).run();
}
