// The shaded, tinted picture of a grid.
#include "output/preview_writer.h"
#include "output/png_writer.h"
#include "raster/bands.h"
#include "raster/grid/height_grid.h"
#include "raster/hypsometric_tint.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

bool write_preview(const HeightGrid& grid, const Relief& relief, const HeightRange& range, unsigned threads,
                   std::streambuf& out, std::size_t& clamped)
{
    const std::size_t n = grid.columns, row_bytes = 3 * n;
    threads = std::max(1u, threads);
    PngWriter png(out, static_cast<std::uint32_t>(grid.rows), static_cast<std::uint32_t>(n), threads,
                  PngFilter::up, PngPixels::rgb8);
    const double span = range.high - range.low;
    // A post's colour and whether it lies outside the range, from its height.
    struct Tint {
        Rgb colour;
        bool outside;
    };
    auto tint_of = [&](double h) {
        return Tint{tint_at(span > 0 ? (h - range.low) / span : 0.0), h < range.low || h > range.high};
    };
    // 16-bit heights have at most 33,768 values (-1000 to 32767): each one's
    // tint once, by the same rule from the same height, so the bytes are
    // the same; the k-th is the tint of the height lowest_height + k.
    std::vector<Tint> tint_of_sample;
    if (!grid.floats) {
        tint_of_sample.resize(32768 - lowest_height);
        const double unit = grid.unit();
        in_bands(tint_of_sample.size(), threads, [&](std::size_t begin, std::size_t end, std::size_t) {
            for (std::size_t k = begin; k < end; ++k)
                tint_of_sample[k] = tint_of((static_cast<int>(k) + lowest_height) * unit);
        });
    }
    // Each piece of rows shaded, coloured and filtered where it is deflated.
    // Up filters a picture's rows smallest and fastest of the filters
    // (measured on the 1107 transfer and on smooth float ground); a piece's
    // first row, which has no row above it there, is filtered with Sub.
    std::atomic<std::size_t> outside_in_all{0};
    const bool made = png.made_rows([&](std::size_t first, std::size_t count, unsigned char* into) {
        std::vector<unsigned char> shades(count * n), pixels(2 * row_bytes), trial;
        std::vector<double> heights(grid.floats ? n : 0);
        shade_rows(grid, relief, first, count, shades.data());
        std::size_t outside = 0;
        auto put = [&](unsigned char* pixel, const Tint& t, unsigned char shade) {
            outside += t.outside;
            const Rgb c = shaded(t.colour, shade);
            pixel[0] = c.red;
            pixel[1] = c.green;
            pixel[2] = c.blue;
        };
        for (std::size_t r = 0; r < count; ++r) {
            const unsigned char* shade = shades.data() + r * n;
            unsigned char* row = pixels.data() + (r % 2) * row_bytes;
            unsigned char* pixel = row;
            if (!grid.floats) {
                const std::int16_t* heights16 = grid.int16_row(first + r);
                for (std::size_t j = 0; j < n; ++j, pixel += 3) {
                    const int v = heights16[j];
                    if (!is_void(heights16[j]))
                        put(pixel, tint_of_sample[static_cast<std::size_t>(v - lowest_height)], shade[j]);
                    else
                        std::fill(pixel, pixel + 3, 0); // black, transparent by tRNS
                }
            } else {
                metres_of_row(grid, first + r, heights.data());
                for (std::size_t j = 0; j < n; ++j, pixel += 3) {
                    const double h = heights[j];
                    if (std::isnan(h))
                        std::fill(pixel, pixel + 3, 0);
                    else
                        put(pixel, tint_of(h), shade[j]);
                }
            }
            filter_row(r == 0 ? PngFilter::sub : PngFilter::up, row, pixels.data() + ((r + 1) % 2) * row_bytes,
                       row_bytes, into + r * (row_bytes + 1), trial, 3);
        }
        outside_in_all += outside;
        return true;
    });
    if (!made)
        return false;
    clamped += outside_in_all;
    return png.finish();
}
