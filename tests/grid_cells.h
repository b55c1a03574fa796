// The cells of one of the program's grids, row by row, in the form the plain
// reference works in: for the tests and the fuzz target alike.
#ifndef QUORVEL_GRID_CELLS_H
#define QUORVEL_GRID_CELLS_H

#include "dialogue/quorvel.h"
#include "reference_conversion.h"

inline reference::Cells cells_of(const quorvel::Grid& grid, int ncols)
{
    reference::Cells cells;
    for (const quorvel::Row& row : grid)
        cells.emplace_back(row.get(), row.get() + ncols);
    return cells;
}

#endif
