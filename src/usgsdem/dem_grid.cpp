// A USGS DEM's grid and place as the program's.
#include "usgsdem/dem_grid.h"
#include "platform/failure.h"

#include <cmath>
#include <string>

namespace usgsdem {

namespace {

// The transfers' codes for the A record's horizontal datums.
const char* datum_code(int datum)
{
    // A code outside these four gives null, which georeference_of() turns into a Failure naming
    // the number.
    switch (datum) {
    case nad27: return "NAS";
    case wgs72: return "WGC";
    case wgs84: return "WGE";
    case nad83: return "NAX";
    default: return nullptr;
    }
}

// The vertical datum as a transfer's VDAT names it, so that the sidecars
// and the GeoTIFF say the same of either.
std::string vertical_datum_text(int code)
{
    // Any other code, 0 for none stated included, gives empty text; unlike an unknown horizontal
    // datum it does not stop the file being placed.
    switch (code) {
    case 1: return "local mean sea level";
    case 2: return "NGVD 1929";
    case 3: return "NAVD 1988";
    default: return "";
    }
}

// Throws Failure with the reason at the first field it cannot place; placement() catches it.
Georeference georeference_of(const Place& p)
{
    auto finite = [](double v, const char* what) {
        if (!std::isfinite(v))
            throw Failure(std::string("the A record's ") + what + " is " + number_text(v));
    };
    finite(p.west, "west corner");
    finite(p.north, "north corner");
    finite(p.spacing_x, "x spacing");
    finite(p.spacing_y, "y spacing");
    Georeference g;
    // Tested ahead of the general system check, so that the reason can name the zone.
    if (p.system == state_plane)
        throw Failure("State Plane zone " + std::to_string(p.zone) +
                      " is not placed (this program places UTM and geographic coordinates)");
    if (p.system != utm && p.system != geographic)
        throw Failure("planimetric reference system " + std::to_string(p.system) +
                      " is not one this program knows (0 geographic, 1 UTM)");
    const char* code = datum_code(p.datum);
    // A code missing from either table ends as null here, so the one test below covers both.
    g.datum = code ? datum_coded(code) : nullptr;
    if (!g.datum)
        throw Failure("horizontal datum " + std::to_string(p.datum) +
                      " is not one this program knows (1 NAD27, 2 WGS 72, 3 WGS 84, 4 NAD83)");
    if (p.system == utm) {
        if (p.zone < 1 || p.zone > 60)
            throw Failure("UTM zone " + std::to_string(p.zone) + " does not exist");
        if (p.unit != metres)
            throw Failure("the UTM coordinates are in unit " + std::to_string(p.unit) + ", not metres (2)");
        g.utm_zone = p.zone;
    } else if (p.unit != arc_seconds) {
        throw Failure("the geographic coordinates are in unit " + std::to_string(p.unit) +
                      ", not arc-seconds (3)");
    }
    // transform() has already moved from the post to the cell's outer corner and turned
    // arc-seconds into degrees: a west post at -432000 with 3 arc-second spacing gives t[0] =
    // -432001.5 / 3600, about -120.000417, and t[1] = 3 / 3600.
    const std::array<double, 6> t = p.transform();
    g.west = t[0];
    g.north = t[3];
    g.cell_width = t[1];
    // t[5] is negative because rows run southward; the cell height is kept positive.
    g.cell_height = -t[5];
    check_spacing(g.cell_width, g.geographic(), "the A record's x spacing");
    check_spacing(g.cell_height, g.geographic(), "the A record's y spacing");
    check_corner(g, "the A record's corners", "the A record's corners");
    g.vertical_datum = vertical_datum_text(p.vertical_datum);
    return g;
}

} // namespace

Placement placement(const Place& place)
{
    Placement p;
    try {
        p.where = georeference_of(place);
    } catch (const Failure& f) {
        // The throw comes before the assignment, so `where` keeps its defaults and only the reason
        // is filled in.
        p.why_not = f.what();
    }
    return p;
}

GeoreferencedGrid placed_grid(const Dem& dem)
{
    // Only the grid and place are passed on, not `dem.heights`, so the caller must keep those
    // alive while the rows are read.
    return {dem.grid, placement(dem.place)};
}

GeoreferencedGrid framed_grid(std::string_view start)
{
    // A malformed header throws out of here, whereas coordinates that merely cannot be placed come
    // back as a reason in `place`.
    const Outline frame = read_usgs_dem_frame(start);
    GeoreferencedGrid g;
    g.grid.rows = frame.rows;
    g.grid.columns = frame.columns;
    // Provisional: with z resolution 1 and a height of 40000 this is false, yet placed_grid()
    // gives a float grid.
    g.grid.floats = frame.floats;
    g.grid.feet = frame.feet;
    g.place = placement(frame.place);
    return g;
}

} // namespace usgsdem
