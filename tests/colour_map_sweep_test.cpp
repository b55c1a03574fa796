// The fast paths of the sample reader and the colour map held to the plain
// reference: every boundary sample in every lane of rows of many widths, and
// every 16-bit sample value, under colour maps from flat to wrapped; every
// cell of the three grids, the extremes and every image byte compared.
#include "grid_cells.h"
#include "reference_conversion.h"
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace testing_support;
using reference::Cells;
using reference::ColourMap;

namespace {

// Samples on each side of every rule: the 16-bit ends, the void and fill
// markers, the void threshold, 0, and the running extremes' starting values.
const int16_t boundary_samples[] = {-32768, -32767, -32766, -1002, -1001, -1000, -999, 0, 8999, 9000, 32767};

struct Map {
    const char* name;
    int16_t highest, lowest;
};
const Map colour_maps[] = {
    {"range 0", 200, 200},          {"range 1", 101, 100},     {"range 6", 500, 494},
    {"range 163", 345, 182},        {"range 300", 400, 100},   {"range 8900", 8999, 99},
    {"range 32767", 32767, 0},      {"wrapped range", 32767, -999},
    {"no valid sample", 0, 9000},
};

// "" when the grids agree, otherwise the first cell that differs and the
// sample it came from (grid row i holds sample row nrows - 1 - i).
std::string first_difference(const Cells& got, const Cells& want, const Cells& samples)
{
    for (std::size_t i = 0; i < want.size(); ++i)
        for (std::size_t j = 0; j < want[i].size(); ++j)
            if (got.at(i).at(j) != want[i][j])
                return "row " + std::to_string(i) + " column " + std::to_string(j) + ": " +
                       std::to_string(got[i][j]) + " where the sample " +
                       std::to_string(samples[samples.size() - 1 - i][j]) + " gives " + std::to_string(want[i][j]);
    return "";
}

std::string first_byte_difference(const std::string& got, const std::string& want)
{
    if (got == want)
        return "";
    if (got.size() != want.size())
        return std::to_string(got.size()) + " bytes where " + std::to_string(want.size()) + " are due";
    return "byte " + std::to_string(std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin());
}

// A conversion of these rows in memory, then the scaling, reorientation and
// image writing run again under `map`; both are compared with the reference.
void expect_matches_reference(const sdts::Rows& rows, int ncols, const ColourMap& map,
                              sdts::Layout layout = sdts::Layout::leader_once)
{
    const Cells samples = widen(rows);
    quorvel::MemoryFiles files = {{"l", sdts::layer_definition(static_cast<int>(rows.size()), ncols)},
                                  {"c", sdts::cell_values(rows, layout)}};
    std::istringstream in(answers("l", "c", "o"));
    std::ostringstream screen;
    quorvel q(quorvel::Io{in, screen, &files});

    // The samples as read, then the run as the data has it.
    Cells raw = cells_of(q.raw(), ncols);
    for (std::size_t i = 0; i < samples.size(); ++i)
        for (std::size_t j = 0; j < samples[i].size(); ++j)
            ASSERT_EQ(raw[i][j], samples[i][j]) << "raw_array row " << i << " column " << j;
    reference::Result own = reference::convert(samples, ncols);
    ASSERT_EQ(q.highest(), own.map.highest);
    ASSERT_EQ(q.lowest(), own.map.lowest);
    ASSERT_EQ(q.slope(), own.map.slope);
    ASSERT_EQ(q.intercept(), own.map.intercept);
    EXPECT_EQ(first_difference(cells_of(q.processed(), ncols), own.grid, samples), "") << "in the run's own colour map";
    EXPECT_EQ(first_byte_difference(files["o"], own.image), "") << "in the run's image";

    // The same grid under the map of the case.
    q.process_array(map.slope, map.intercept);
    Cells expected = reference::scaled_grid(samples, map);
    EXPECT_EQ(first_difference(cells_of(q.processed(), ncols), expected, samples), "") << "in processed_array";
    EXPECT_EQ(first_difference(cells_of(q.mirror(), ncols), expected, samples), "") << "in mirror_array";
    std::ostringstream image(std::ios::out | std::ios::binary);
    q.WriteHeaderData(image, q.rows(), q.cols());
    q.Write_to_File(image, q.rows(), q.cols(), q.processed());
    EXPECT_EQ(first_byte_difference(image.str(), reference::tga_image(expected, static_cast<int>(rows.size()), ncols)),
              "")
        << "in the image";
}

} // namespace

// Each boundary sample at every column: once among the other boundary
// samples (each row shifted by one), once alone among plain cells at the
// lowest and at the highest elevation of the map.
TEST(ColourMapSweep, EveryBoundarySampleInEveryLane)
{
    const int n = static_cast<int>(std::size(boundary_samples));
    for (const Map& m : colour_maps) {
        ColourMap map = reference::colour_map(m.highest, m.lowest);
        for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 37}) {
            SCOPED_TRACE(std::string(m.name) + ", rows " + std::to_string(width) + " wide");
            sdts::Rows rows = sdts::make_rows(n, width, [&](int i, int j) { return boundary_samples[(i + j) % n]; });
            for (int16_t plain : {m.lowest, m.highest})
                for (int16_t b : boundary_samples)
                    for (int k = 0; k < width; ++k) {
                        rows.emplace_back(static_cast<std::size_t>(width), plain);
                        rows.back()[static_cast<std::size_t>(k)] = b;
                    }
            expect_matches_reference(rows, width, map);
        }
    }
}

// All 65,536 sample values, twice over, in rows of 257 so that each value
// meets every lane over the grid; the module is larger than the reader's
// 256 KiB block, so rows are read from within a block and across the edge of
// one, in both layouts.
TEST(ColourMapSweep, EverySampleValue)
{
    sdts::Rows rows = sdts::make_rows(512, 257, [](int i, int j) { return static_cast<int16_t>(i * 257 + j); });
    for (sdts::Layout layout : {sdts::Layout::leader_once, sdts::Layout::leader_every_record})
        for (const Map& m : colour_maps) {
            SCOPED_TRACE(std::string(m.name) + (layout == sdts::Layout::leader_once ? ", R layout" : ", D layout"));
            expect_matches_reference(rows, 257, reference::colour_map(m.highest, m.lowest), layout);
        }
}
