// One grid of a whole region from many transfers' grids that lie on one
// lattice (one datum and system, one spacing, origins a whole number of
// posts apart) or are interpolated onto it: each valid post copied as it
// is, a post two transfers both hold their mean, a void no value, so that a
// transfer's void collar never covers its neighbour's heights. A height
// interpolated from fewer than four valid posts (by a transfer's outline)
// gives way to one that is whole. What each pair of neighbours shares is
// counted as their seam.
#ifndef QUORVEL_MOSAIC_H
#define QUORVEL_MOSAIC_H

#include "raster/grid/height_grid.h"
#include "raster/grid/place.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The lattice of a mosaic: its system, its posts' spacing and the outer
// corner of its north-west post, as a georeference holds them, and its size.
struct Lattice {
    Georeference place;
    std::size_t rows = 0, columns = 0;
};

// A transfer's rectangle on a lattice, in posts from its north-west corner.
struct Footprint {
    long long row = 0, column = 0;
    std::size_t rows = 0, columns = 0;
};

// What a mosaic's lattice may hold, whatever is written from it: at most
// 2^31 posts, and no side longer than 2^31 - 1 (the longest any image
// format here has). A footprint lies less than posts_far posts from the
// lattice's origin, so that its sides and the lattice's framing are sums
// far within a long long.
constexpr std::size_t longest_mosaic_side = 0x7FFFFFFF;
constexpr unsigned long long most_mosaic_posts = 1ull << 31;
constexpr double posts_far = 0x1p60;

// Whether a rectangle of rows x columns posts is within `side` on each side
// and `most` posts, without the product overflowing.
constexpr bool rectangle_within(unsigned long long rows, unsigned long long columns, unsigned long long side,
                                unsigned long long most)
{
    return rows <= side && columns <= side && (columns == 0 || rows <= most / columns);
}

// The system a georeference is in, as the messages name it: "NAD27 / UTM
// zone 16N", "NAD83 geographic".
std::string system_name(const Georeference& where);

// Where a grid of rows x columns placed at `where` lies on the lattice
// whose origin and spacing `lattice` gives (its size does not matter); ""
// in `why_not` when it lies on it, else why not: another system, another
// spacing, or posts off the lattice's.
Footprint footprint_on(const Georeference& lattice, const Georeference& where, std::size_t rows, std::size_t columns,
                       std::string& why_not);

// The posts two transfers of the mosaic both hold whole (copied, or
// interpolated from four valid posts): how many, and the largest
// difference of their heights (in the mosaic's unit).
struct Seam {
    std::size_t posts = 0;
    double largest_difference = 0;
};

// A grid of floats over `rows` x `columns` heights (row by row, `stride`
// apart, not a number for a void), their voids settled in place as a
// reader settles a transfer's.
HeightGrid heights_grid(float* heights, std::size_t rows, std::size_t columns, std::size_t stride, bool feet);

class Mosaic {
public:
    // A mosaic of `lattice`'s size, every post void, its heights in feet
    // when `feet` (every transfer's unit), else in metres.
    Mosaic(const Lattice& lattice, bool feet);

    // Adds the k-th transfer's valid posts at `at` (inside the lattice's
    // columns; its rows past the lattice's are left out, as a band takes
    // its rows of a transfer): each copied where the mosaic has none, else
    // the mean of all the whole heights given there, or where none is whole
    // the mean of the partial ones by their weights; the posts it holds
    // whole with an earlier transfer counted in the seam of (earlier, k),
    // the difference taken to that transfer's height there.
    void add(std::size_t k, const HeightGrid& grid, const Footprint& at);

    // A transfer's heights made ready for add(), on any thread: decoded
    // (feet into metres when the mosaic is in metres), not a number for a
    // void, and its own holes found (see fill_slivers_of()).
    struct Prepared {
        std::vector<float> values;       // row by row
        std::vector<std::size_t> holes;  // indices into values
        // The valid values interpolated from fewer than four valid posts
        // (indices into values, in order), and the bilinear weight of those
        // valid posts, below 1.
        std::vector<std::size_t> partial;
        std::vector<float> weights;
    };
    static Prepared prepare(const HeightGrid& grid, bool mosaic_in_feet);
    void add(std::size_t k, const Prepared& prepared, const Footprint& at);

    // Adds the k-th transfer's heights at the mosaic's posts inside `at`,
    // each where `locate` finds the post (by its row and column on the
    // lattice) in the transfer's grid, as a fractional row and column of its
    // posts (false: nowhere in it): interpolated bilinearly from the four
    // posts around, whole where they are valid; where some are void (or
    // past the grid's edge, up to half a post) partial, from the valid ones
    // by their bilinear weights renormalised. Then given as add() gives a
    // post. A post is a hole of the transfer's where the post of its grid
    // nearest is one of its own holes. On up to `threads` threads.
    using Locate = bool (*)(const void* context, double row, double column, double& grid_row, double& grid_column);
    void add_resampled(std::size_t k, const HeightGrid& grid, const Footprint& at, Locate locate,
                       const void* context, unsigned threads);
    // The heights add_resampled() adds, made ready for add() over `at` on a
    // lattice of lattice_rows x lattice_columns (in metres unless
    // `mosaic_in_feet`), on any thread.
    static Prepared prepare_resampled(const HeightGrid& grid, const Footprint& at, std::size_t lattice_rows,
                                      std::size_t lattice_columns, bool mosaic_in_feet, Locate locate,
                                      const void* context, unsigned threads);

    // The seams so far, by pair of transfers (earlier, later).
    const std::map<std::pair<std::size_t, std::size_t>, Seam>& seams() const { return seams_; }

    // The smallest rectangle that holds every valid post, as a footprint on
    // the lattice; rows 0 when no post is valid.
    Footprint valid_extent() const;

    // Fills the slivers of `part` (see fill_slivers()), but never a void
    // that a transfer's own heights enclose (a hole in its data, not a
    // sliver between transfers); returns how many it filled.
    // Of `part`'s rows, only those from `first` to `past` are filled (a
    // band's; the rest are its neighbours' around it).
    std::size_t fill_slivers_of(const Footprint& part, std::size_t first = 0,
                                std::size_t past = static_cast<std::size_t>(-1));

    // Which tiles of `part` (`tile` posts a side, row by row) the footprint
    // of a transfer holding a valid post reaches: the others hold only
    // voids, and a GeoTIFF leaves them sparse.
    std::vector<char> tiles_reached(const Footprint& part, std::size_t tile) const;

    // Only the posts of the lattice's rows `first` to `past` counted in the
    // seams: a band's, not the neighbours' rows around it.
    void count_seams_in(long long first, long long past)
    {
        seam_first = first;
        seam_past = past;
    }

    // The heights of `part` (inside the lattice), row by row, the lattice's
    // columns apart, for filling its voids in place (see void_fill.h).
    float* posts_of(const Footprint& part) const
    {
        return heights.get() + static_cast<std::size_t>(part.row) * lattice.columns + static_cast<std::size_t>(part.column);
    }
    std::size_t stride() const { return lattice.columns; }

    // The heights of `part` (inside the lattice) as a grid of floats, which
    // the image writers read where they are (see heights_grid()).
    HeightGrid as_grid(const Footprint& part);

    // The place of `part` on the Earth.
    Georeference place_of(const Footprint& part) const;

    // `part` (which may reach past the lattice, where it is void) resampled
    // to rows x columns posts over the same ground: along each axis the mean
    // of the valid posts each new post covers, by the share it covers, when
    // shrinking (and so a copy at the same size), and between the two
    // nearest posts when enlarging, the valid one of them where one is void;
    // void where nothing valid is. Row by row, not a number for a void.
    std::vector<float> resampled(const Footprint& part, std::size_t rows, std::size_t columns) const;

private:
    // The k-th transfer's height v at the lattice's post (row, column),
    // partial with the weight w below 1, whole with 1.
    void give(std::size_t k, long long row, long long column, float v, float w);
    // The one transfer that gave the post (row, column) its only whole height.
    std::size_t giver_of(long long row, long long column) const;

    // The heights given at a post given more than one, or a partial one:
    // those of the kind its height is the mean of, by transfer.
    struct Given {
        bool partial = false;
        struct Height {
            std::uint32_t k;
            float value, weight;
        };
        std::vector<Height> heights;
    };
    // A transfer added: its footprint, and in each of its rows the first and
    // last column (on the lattice) of its valid posts, first above last for
    // none.
    struct Added {
        std::size_t k;
        Footprint at;
        std::vector<std::pair<long long, long long>> spans;
    };

    Lattice lattice;
    bool feet;
    std::unique_ptr<float[]> heights; // row by row, not a number for none
    std::unordered_map<std::size_t, Given> given; // posts given more than one height, or a partial one
    std::vector<Added> added; // in order
    std::vector<std::size_t> holes; // posts a transfer's own heights enclose as voids
    long long top = -1, bottom = -1, left = -1, right = -1; // the valid posts' rectangle so far, -1 for none
    std::map<std::pair<std::size_t, std::size_t>, Seam> seams_;
    long long seam_first = std::numeric_limits<long long>::min(), seam_past = std::numeric_limits<long long>::max();
};

// Mosaic::resampled() of a grid too large to hold, given a row at a time:
// `part` (in the grid's posts, void past them) to rows x columns posts, the
// same floats, each row given to `take` north first. `source_row(i)` is
// called for ever later rows i, each once, its pointer read until the next
// call; held are only the few rows the next output rows read, each already
// resampled across (the rows' pass).
void resampled_by_rows(std::size_t source_rows, std::size_t source_columns, const Footprint& part, std::size_t rows,
                       std::size_t columns, const std::function<const float*(std::size_t)>& source_row,
                       const std::function<void(const float*)>& take);

#endif
