// The datums a grid's place may name.
#include "raster/grid/place.h"
#include "platform/failure.h"

#include <cmath>
#include <cstdio>

namespace {

// Looked up by code through datum_coded, which hands out pointers into this array, so they stay
// good for the whole run. The last number is the base for UTM codes: NAD27 in zone 13 is 26700 +
// 13 = 26713. A row added here needs its code in datum_codes too, which is a separate literal.
const Datum datums[] = {
    {"NAS", "NAD27", "North_American_Datum_1927", "Clarke 1866", 6378206.4, 294.978698213898, 7008, 6267, 4267, 26700},
    {"NAX", "NAD83", "North_American_Datum_1983", "GRS 1980", 6378137, 298.257222101, 7019, 6269, 4269, 26900},
    {"WGC", "WGS 72", "WGS_1972", "WGS 72", 6378135, 298.26, 7043, 6322, 4322, 32200},
    {"WGE", "WGS 84", "WGS_1984", "WGS 84", 6378137, 298.257223563, 7030, 6326, 4326, 32600},
};

} // namespace

const Datum* datum_coded(const std::string& code)
{
    for (const Datum& d : datums)
        if (code == d.code)
            return &d;
    return nullptr;
}

const char* datum_codes()
{
    return "NAS, NAX, WGC, WGE";
}

const VerticalDatum* vertical_datum_coded(const std::string& vdat)
{
    static const VerticalDatum known[] = {
        {"NGVD", "NGVD 1929", "National Geodetic Vertical Datum 1929", 5102, "NGVD29 height (m)", 7968,
         "NGVD29 height (ftUS)", 5702},
        {"NAVD", "NAVD 1988", "North American Vertical Datum 1988", 5103, "NAVD88 height", 5703,
         "NAVD88 height (ftUS)", 6360},
    };
    // Only the first four characters are compared, so "NGVD 1929" finds NGVD; a shorter or empty
    // string matches neither and gives null.
    for (const VerticalDatum& d : known)
        if (vdat.compare(0, 4, d.code) == 0)
            return &d;
    return nullptr;
}

std::string vertical_datum_name(const std::string& vdat)
{
    const VerticalDatum* d = vertical_datum_coded(vdat);
    return d ? d->name : vdat;
}

std::string number_text(double v, int digits)
{
    char text[40];
    // snprintf cuts the text to fit the buffer; nine digits with sign and exponent fit easily.
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    return text;
}

namespace {

constexpr double finest_metres = 0.01, coarsest_metres = 100e3;
constexpr double metres_per_arc_second = 1852.0 / 60;

} // namespace

void check_spacing(double spacing, bool degrees, const std::string& what)
{
    // Degrees become metres along a meridian: 3 arc-seconds, 1/1200 of a degree, is 92.6 m and
    // passes; a whole degree is 111,120 m and fails.
    const double metres = degrees ? spacing * 3600 * metres_per_arc_second : spacing;
    // A NaN fails both comparisons and so falls through to the throw.
    if (metres >= finest_metres && metres <= coarsest_metres)
        return;
    // The limits are turned back into arc-seconds for the message: 0.000324 and, rounded, 3240.
    if (degrees)
        throw Failure(what + " is " + number_text(spacing) + " degrees, not a spacing from " +
                      number_text(finest_metres / metres_per_arc_second, 3) + " to " +
                      number_text(std::round(coarsest_metres / metres_per_arc_second)) +
                      " arc-seconds (0.01 m to 100 km)");
    throw Failure(what + " is " + number_text(spacing) + " m, not a spacing from 0.01 m to 100 km");
}

void check_corner(const Georeference& g, const std::string& west_what, const std::string& north_what)
{
    // A zone's northings run below zero south of the equator, hence the symmetric north range.
    const double east_low = g.geographic() ? -180 : 0, east_high = g.geographic() ? 180 : 1e6;
    const double north_high = g.geographic() ? 90 : 1e7;
    const char* unit = g.geographic() ? " degrees" : " m";
    const std::string where = g.geographic() ? "on the globe" : "in UTM zone " + std::to_string(g.utm_zone);
    // Negated so that a NaN, for which both comparisons are false, is refused too; the limits
    // themselves pass.
    if (!(g.west >= east_low && g.west <= east_high))
        throw Failure("the grid's west edge (" + west_what + ") is at " + number_text(g.west) + unit + ", outside " +
                      number_text(east_low) + " to " + number_text(east_high) + unit + " " + where);
    if (!(g.north >= -north_high && g.north <= north_high))
        throw Failure("the grid's north edge (" + north_what + ") is at " + number_text(g.north) + unit +
                      ", outside " + number_text(-north_high) + " to " + number_text(north_high) + unit + " " + where);
}
