// Positions carried from one georeference's coordinate system into
// another's: UTM (by Krüger's series on the datum's ellipsoid), geographic
// or Web Mercator (on the sphere, from WGS 84's degrees), across datums by
// NADCON's grids for NAD27 and NAD83 (NAD83 and WGS 84 taken as one, as
// PROJ takes them without a grid of their own).
#ifndef QUORVEL_SYSTEM_MAP_H
#define QUORVEL_SYSTEM_MAP_H

#include "raster/datum_shift.h"
#include "raster/transverse_mercator.h"
#include "raster/grid/place.h"

#include <optional>
#include <string>
#include <vector>

// Web Mercator (EPSG:3857): longitude and latitude in degrees taken as if
// on a sphere of WGS 84's semi-major axis, in metres from the equator and
// the prime meridian.
namespace web_mercator {
constexpr double radius = 6378137;
constexpr double half_world = 20037508.342789244; // pi x radius: the easting at 180 degrees
double easting(double longitude);
double northing(double latitude);
double longitude_of(double easting);
double latitude_of(double northing);
} // namespace web_mercator

class SystemMap {
public:
    // From `from`'s system to `to`'s; `nad27` the grids for a NAD27 shift
    // (may be empty when neither is NAD27). `why_not` says why no accurate
    // map is known (WGS 72 against another datum, a NAD27 shift without its
    // grids); the map then maps nothing.
    SystemMap(const Georeference& from, const Georeference& to, const std::vector<ShiftGrid>& nad27,
              std::string& why_not);

    // A position of `from`'s system (easting and northing, or longitude and
    // latitude in degrees) in `to`'s; false where no grid covers it.
    bool map(double x, double y, double& to_x, double& to_y) const;

private:
    enum class Shift { none, nad27_to_nad83, nad83_to_nad27 };
    std::optional<TransverseMercator> from_utm, to_utm; // none for geographic and Web Mercator
    bool from_mercator = false, to_mercator = false;
    Shift shift = Shift::none;
    const std::vector<ShiftGrid>* grids = nullptr;
    bool usable = false;
};

#endif
