// The chain of a position from one system to another: to latitude and
// longitude on the first datum, across to the second, into its system.
#include "raster/system_map.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// Compares the text of the codes, not the pointers, so separate Datum objects with one code match.
bool is(const Datum* d, const char* code)
{
    return std::strcmp(d->code, code) == 0;
}

// NAD83 and WGS 84: one datum here, as PROJ has them without a grid.
bool nad83_like(const Datum* d)
{
    return is(d, "NAX") || is(d, "WGE");
}

} // namespace

namespace web_mercator {

constexpr double degree = std::numbers::pi / 180;

double easting(double longitude)
{
    // Longitude 180 gives radius x pi, about 20037508.34 m, which is half_world.
    return radius * longitude * degree;
}

double northing(double latitude)
{
    // The equator gives tan(pi/4) = 1 and so a logarithm of 0; towards a pole the northing grows
    // without bound.
    return radius * std::log(std::tan(std::numbers::pi / 4 + latitude * degree / 2));
}

double longitude_of(double easting)
{
    return easting / radius / degree;
}

double latitude_of(double northing)
{
    // Undoes northing() step by step: northing 0 gives exp 1, atan pi/4, and twice that less pi/2
    // is latitude 0.
    return (2 * std::atan(std::exp(northing / radius)) - std::numbers::pi / 2) / degree;
}

} // namespace web_mercator

// Only the address of `nad27` is kept, so the vector must outlive the map.
SystemMap::SystemMap(const Georeference& from, const Georeference& to, const std::vector<ShiftGrid>& nad27,
                     std::string& why_not)
    : grids(&nad27)
{
    why_not.clear();
    // Between NAD83 and WGS 84 the shift stays none, so map() passes degrees across unchanged and
    // needs no grids.
    const bool same = from.datum == to.datum || (nad83_like(from.datum) && nad83_like(to.datum));
    if (!same) {
        if (is(from.datum, "NAS") && nad83_like(to.datum))
            shift = Shift::nad27_to_nad83;
        else if (nad83_like(from.datum) && is(to.datum, "NAS"))
            shift = Shift::nad83_to_nad27;
        else {
            why_not = std::string("no accurate shift between ") + from.datum->name + " and " + to.datum->name +
                      " is known to this program";
            // Leaves before `usable` is set, which is what makes map() return false for every
            // position.
            return;
        }
        if (nad27.empty()) {
            why_not = "the NAD27 datum-shift grids are not installed";
            return;
        }
    }
    from_mercator = from.web_mercator();
    to_mercator = to.web_mercator();
    // Each projection is built on its own side's datum, since the shift happens between them, in
    // degrees.
    if (!from.geographic() && !from_mercator)
        from_utm.emplace(Ellipsoid{from.datum->semi_major, from.datum->inverse_flattening}, from.utm_zone);
    if (!to.geographic() && !to_mercator)
        to_utm.emplace(Ellipsoid{to.datum->semi_major, to.datum->inverse_flattening}, to.utm_zone);
    usable = true;
}

// Writes to_x and to_y only on success; on false the caller's values are untouched.
bool SystemMap::map(double x, double y, double& to_x, double& to_y) const
{
    if (!usable)
        return false;
    // A geographic position is already in degrees, x the longitude and y the latitude, and skips
    // both branches below.
    double latitude = y, longitude = x;
    if (from_utm) {
        const auto ll = from_utm->inverse(x, y);
        latitude = ll[0];
        longitude = ll[1];
    } else if (from_mercator) {
        latitude = web_mercator::latitude_of(y);
        longitude = web_mercator::longitude_of(x);
    }
    if (shift != Shift::none) {
        bool shifted = false;
        // The first grid that takes the position wins, so where grids overlap their order in the
        // vector decides.
        for (const ShiftGrid& g : *grids)
            if (shift == Shift::nad27_to_nad83 ? g.forward(latitude, longitude) : g.inverse(latitude, longitude)) {
                shifted = true;
                break;
            }
        // A position outside every grid fails rather than passing on unshifted, which would mix
        // the two datums.
        if (!shifted)
            return false;
    }
    if (to_utm) {
        const auto en = to_utm->forward(latitude, longitude);
        to_x = en[0];
        to_y = en[1];
    } else if (to_mercator) {
        to_x = web_mercator::easting(longitude);
        to_y = web_mercator::northing(latitude);
    } else {
        to_x = longitude;
        to_y = latitude;
    }
    return true;
}
