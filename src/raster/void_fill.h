// Voids of a grid of heights (floats, not a number for a void, row by row
// `stride` apart) filled from the heights around them: the slivers between
// neighbouring transfers, and with --fill every void, since terrain engines
// cannot import holes.
#ifndef QUORVEL_VOID_FILL_H
#define QUORVEL_VOID_FILL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

// Fills each void that heights enclose within `gap` posts along its row or
// its column, by linear interpolation between the nearest heights on either
// side (along the row where both enclose it); the fills are found on the
// heights as given, so that one never encloses another. A post of minus
// infinity is a void to keep: never filled, never a height. Returns how
// many. Only the voids of rows `first` to `past` are filled (the others
// still enclose them): a band's, its neighbours' rows around it.
std::size_t fill_slivers(float* heights, std::size_t rows, std::size_t columns, std::size_t stride, std::size_t gap = 3,
                         std::size_t first = 0, std::size_t past = static_cast<std::size_t>(-1));

// Fills every void smoothly: Laplace's equation over the voids (each the
// mean of its four neighbours), solved from coarse to fine over a pyramid
// of means of the valid posts. Returns how many; none where no post holds
// a height.
std::size_t fill_voids(float* heights, std::size_t rows, std::size_t columns, std::size_t stride);

// fill_voids() of a grid too large to hold, given a row at a time, north
// first (`row(i)` called once for each i in order; its pointer read only
// until the next call): the same sweeps over the voids in the same order,
// so the same floats, but held are only the voids and the heights next to
// them (and above them on each coarser level), not the rectangle. `filled`
// gets each void's index (i x columns + j, in order) and its height. False,
// nothing filled, when these would need more than `budget` bytes.
bool fill_voids_by_rows(std::size_t rows, std::size_t columns, const std::function<const float*(std::size_t)>& row,
                        std::uint64_t budget, std::vector<std::pair<std::size_t, float>>& filled);

#endif
