// Where a grid lies on the Earth: its horizontal datum and system (UTM zone
// or geographic), the outer corner of its north-west cell, the size of its
// cells, the vertical datum of its heights and its title; the datums this
// program knows, as WKT and EPSG name them. A structured value, made by a
// reader from its own records, from which the sidecars make their text and
// the mosaic its projections.
#ifndef QUORVEL_PLACE_H
#define QUORVEL_PLACE_H

#include <array>
#include <optional>
#include <string>

// A horizontal datum by the code transfers give it (NAS, NAX, WGC, WGE), as
// WKT knows it.
struct Datum {
    const char* code;      // the transfer's code
    const char* name;      // the geographic system's name
    const char* datum;     // DATUM's name
    const char* spheroid;  // SPHEROID's name
    double semi_major, inverse_flattening;
    int spheroid_epsg, datum_epsg, geographic_epsg;
    int utm_north_epsg_base; // zone n north is this + n
};

// The zone that stands for Web Mercator (EPSG:3857: WGS 84's degrees on the
// sphere of its semi-major axis, in metres), which only the web map's
// lattice is in; no reader places a grid in it.
constexpr int web_mercator_zone = -3857;

// A grid's place: its datum and system, the corner of its first
// (north-west) cell and the size of its cells, in the system's units
// (metres for UTM and Web Mercator, degrees for geographic coordinates).
struct Georeference {
    const Datum* datum = nullptr;
    int utm_zone = 0;             // a UTM zone (northern); 0 for geographic coordinates; web_mercator_zone
    bool web_mercator() const { return utm_zone == web_mercator_zone; }
    double west = 0, north = 0;   // the first cell's outer corner
    double cell_width = 1, cell_height = 1;
    std::string title; // "" for none
    std::string vertical_datum; // as the transfer gives it (NGVD, NAVD, ...), "" for none
    bool geographic() const { return utm_zone == 0; }
    // As GDAL writes it: west, cell width, 0, north, 0, -cell height.
    std::array<double, 6> transform() const { return {west, cell_width, 0, north, 0, -cell_height}; }
};

// The place, or why the transfer gives none (a module missing or damaged, a
// datum or system this program does not know, a number not finite, a
// spacing outside 0.01 m to 100 km or a corner outside its system's
// extent): a value, not an error.
struct Placement {
    std::optional<Georeference> where;
    std::string why_not;
};

// The datum of a code (NAS, NAX, WGC, WGE), or null.
const Datum* datum_coded(const std::string& code);

// A number as the placement's messages show it: "%.9g".
std::string number_text(double v, int digits = 9);

// The checks every reader's placement passes, throwing Failure saying what
// is wrong. The spacing between posts (in degrees where `degrees`, else in
// metres) from 0.01 m to 100 km, or as many arc-seconds (a nautical mile,
// 1852 m, an arc-minute of latitude), so that a grid's place on a lattice
// is a count of posts far within a long long; `what` names the number in
// the reader's terms ("IREF XHRS").
void check_spacing(double spacing, bool degrees, const std::string& what);
// The grid's north-west corner within the extent of its system: a UTM
// zone's eastings from 0 to 1,000 km, its northings from pole to pole
// (10,000 km either side of the equator); longitudes and latitudes on the
// globe. `west_what` and `north_what` say where the reader took them from.
void check_corner(const Georeference& g, const std::string& west_what, const std::string& north_what);

// The datums' codes as a message lists them: "NAS, NAX, WGC, WGE".
const char* datum_codes();

// The vertical datums by EPSG: their heights in metres, and in US survey
// feet (the foot of the datums' own tables).
struct VerticalDatum {
    const char* code;     // the first four letters of its name as transfers give it
    const char* name;     // as messages name it
    const char* datum;    // VERT_DATUM's name
    int datum_epsg;
    const char* metres_name;
    int metres_epsg;
    const char* feet_name;
    int feet_epsg;
};

// The vertical datum a transfer names (NGVD: NGVD 1929, NAVD: NAVD 1988,
// however it goes on: "NGVD 1929"), or null.
const VerticalDatum* vertical_datum_coded(const std::string& vdat);

// A vertical datum as messages name it: its datum's name, else as given.
std::string vertical_datum_name(const std::string& vdat);

#endif
