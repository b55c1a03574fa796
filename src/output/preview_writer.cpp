// The shaded, tinted picture of a grid.
#include "output/preview_writer.h"
#include "output/png_writer.h"
#include "raster/bands.h"
#include "raster/heights.h"
#include "raster/hypsometric_tint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

bool write_preview(const ElevationGrid& grid, const Relief& relief, const HeightRange& range, unsigned threads,
                   std::streambuf& out, std::size_t& clamped)
{
    const std::size_t n = grid.columns, row_bytes = 3 * n;
    threads = std::max(1u, threads);
    // Up filters a picture's rows smallest and fastest of the filters
    // (measured on the 1107 transfer and on smooth float ground).
    constexpr PngFilter filter = PngFilter::up;
    PngWriter png(out, static_cast<std::uint32_t>(grid.rows), static_cast<std::uint32_t>(n), threads, filter,
                  PngPixels::rgb8);
    // A few megabytes of pixels at a time, shaded, coloured and filtered in
    // bands; each band's first row is filtered against the last of the band
    // before, so the rows are coloured first, then filtered.
    const std::size_t chunk = std::max<std::size_t>(1, std::min<std::size_t>(grid.rows, (std::size_t{1} << 22) / (row_bytes + 1)));
    std::vector<unsigned char> shades(chunk * n), pixels((chunk + 1) * row_bytes), filtered(chunk * (row_bytes + 1));
    std::vector<std::size_t> counted(threads, 0);
    const double span = range.high - range.low;
    // A post's colour and whether it lies outside the range, from its height.
    struct Tint {
        Rgb colour;
        bool outside;
    };
    auto tint_of = [&](double h) {
        return Tint{tint_at(span > 0 ? (h - range.low) / span : 0.0), h < range.low || h > range.high};
    };
    // 16-bit samples have at most 33,768 valid values: each one's tint once,
    // by the same rule from the same height, so the bytes are the same.
    std::vector<Tint> tint_of_sample;
    if (!grid.floats) {
        tint_of_sample.resize(32768 + 1000);
        const double unit = grid.feet ? metres_per_foot : 1.0;
        in_bands(tint_of_sample.size(), threads, [&](std::size_t begin, std::size_t end, std::size_t) {
            for (std::size_t v = begin; v < end; ++v)
                tint_of_sample[v] = tint_of((static_cast<int>(v) - 1000) * unit);
        });
    }
    // pixels' first row is the row above the chunk (zeros above the first).
    for (std::size_t k = 0; k < grid.rows; k += chunk) {
        const std::size_t rows = std::min(chunk, grid.rows - k);
        in_bands(rows, threads, [&](std::size_t begin, std::size_t end, std::size_t band) {
            shade_rows(grid, relief, k + begin, end - begin, shades.data() + begin * n);
            std::vector<double> heights(grid.floats ? n : 0);
            std::size_t outside = 0; // counted here: a shared counter's line would bounce between the threads
            auto put = [&](unsigned char* pixel, const Tint& t, unsigned char shade) {
                outside += t.outside;
                const Rgb c = shaded(t.colour, shade);
                pixel[0] = c.red;
                pixel[1] = c.green;
                pixel[2] = c.blue;
            };
            for (std::size_t r = begin; r < end; ++r) {
                const unsigned char* shade = shades.data() + r * n;
                unsigned char* pixel = pixels.data() + (r + 1) * row_bytes;
                if (!grid.floats) {
                    const auto* sample = reinterpret_cast<const unsigned char*>(grid.row_samples[k + r]);
                    for (std::size_t j = 0; j < n; ++j, pixel += 3) {
                        const int v = int16_at(sample + 2 * j);
                        if (valid_sample(v))
                            put(pixel, tint_of_sample[static_cast<std::size_t>(v + 1000)], shade[j]);
                        else
                            std::fill(pixel, pixel + 3, 0); // black, transparent by tRNS
                    }
                    continue;
                }
                metres_of_row(grid, k + r, heights.data());
                for (std::size_t j = 0; j < n; ++j, pixel += 3) {
                    const double h = heights[j];
                    if (std::isnan(h))
                        std::fill(pixel, pixel + 3, 0);
                    else
                        put(pixel, tint_of(h), shade[j]);
                }
            }
            counted[band] += outside;
        });
        in_bands(rows, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
            std::vector<unsigned char> trial;
            for (std::size_t r = begin; r < end; ++r)
                filter_row(filter, pixels.data() + (r + 1) * row_bytes, pixels.data() + r * row_bytes, row_bytes,
                           filtered.data() + r * (row_bytes + 1), trial, 3);
        });
        if (!png.prefiltered_rows(filtered.data(), rows))
            return false;
        std::memcpy(pixels.data(), pixels.data() + rows * row_bytes, row_bytes);
    }
    for (std::size_t c : counted)
        clamped += c;
    return png.finish();
}
