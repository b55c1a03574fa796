// NAD27 to NAD83 by NOAA's NADCON grids (CTable2 layout: see the grids'
// README), the shifts interpolated bilinearly between the grid's nodes; the
// inverse found by iterating the forward shift. Positions in degrees.
#ifndef QUORVEL_DATUM_SHIFT_H
#define QUORVEL_DATUM_SHIFT_H

#include <string>
#include <vector>

class ShiftGrid {
public:
    // The grid in `bytes` (a file's whole content); `why` says what is
    // wrong with one that cannot be read, and the grid then covers nothing.
    ShiftGrid(const std::string& name, const std::string& bytes, std::string& why);

    const std::string& name() const { return name_; }
    bool covers(double latitude, double longitude) const;
    // NAD27 to NAD83, in place; false outside the grid.
    bool forward(double& latitude, double& longitude) const;
    // NAD83 to NAD27, in place; false outside the grid.
    bool inverse(double& latitude, double& longitude) const;

private:
    // The shifts at a position inside the grid, in degrees: longitude
    // (positive west) and latitude.
    void shifts_at(double latitude, double longitude, double& east_west, double& north_south) const;

    std::string name_;
    double west = 0, south = 0, width = 0, height = 0; // degrees
    int columns = 0, rows = 0;
    std::vector<float> shifts; // (longitude, latitude) pairs in radians, south row first
};

// The NAD27 grids this program ships (the conterminous US and Alaska),
// read from the folder `folder` when first asked for. Empty, with `why`
// set, when they cannot be read.
const std::vector<ShiftGrid>& nad27_grids(const std::string& folder, std::string& why);

#endif
