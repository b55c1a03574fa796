// Where a transfer's grid lies on the Earth, as its spatial modules say:
// the internal spatial reference (IREF: SFAX, SFAY, XORG, YORG, XHRS,
// YHRS), the external one (XREF: RSNM, HDAT, ZONE; VATT: VDAT), the raster definition
// (RSDF: SADR, the first cell's spatial address), the layer definition's
// INTR and the identification's TITL. A structured value, from which the
// sidecars make their text and the mosaic its projections.
#ifndef QUORVEL_GEOREFERENCE_H
#define QUORVEL_GEOREFERENCE_H

#include "sdts/sdts_transfer.h"

#include <array>
#include <optional>
#include <string>

// The horizontal datums SDTS names in XREF's HDAT, as WKT knows them.
struct Datum {
    const char* code;      // HDAT
    const char* name;      // the geographic system's name
    const char* datum;     // DATUM's name
    const char* spheroid;  // SPHEROID's name
    double semi_major, inverse_flattening;
    int spheroid_epsg, datum_epsg, geographic_epsg;
    int utm_north_epsg_base; // zone n north is this + n
};

// A grid's place: its datum and system, the corner of its first
// (north-west) cell and the size of its cells, in the system's units
// (metres for UTM, degrees for geographic coordinates).
struct Georeference {
    const Datum* datum = nullptr; // XREF HDAT
    int utm_zone = 0;             // XREF ZONE for RSNM UTM (northern); 0 for RSNM GEO
    double west = 0, north = 0;   // the first cell's outer corner
    double cell_width = 1, cell_height = 1;
    std::string title; // IDEN TITL, "" for none
    std::string vertical_datum; // XREF VATT VDAT as given (NGVD, NAVD, ...), "" for none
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

// The datum of XREF's HDAT code (NAS, NAX, WGC, WGE), or null.
const Datum* datum_coded(const std::string& code);

// The vertical datums XREF's VATT names in VDAT, by EPSG: their heights in
// metres, and in US survey feet (the foot of the datums' own tables).
struct VerticalDatum {
    const char* code;     // VDAT's first four letters
    const char* name;     // as messages name it
    const char* datum;    // VERT_DATUM's name
    int datum_epsg;
    const char* metres_name;
    int metres_epsg;
    const char* feet_name;
    int feet_epsg;
};

// The vertical datum of a VDAT (NGVD: NGVD 1929, NAVD: NAVD 1988, however
// it goes on: "NGVD 1929"), or null.
const VerticalDatum* vertical_datum_coded(const std::string& vdat);

// VDAT as messages name it: its datum's name, else as it is.
std::string vertical_datum_name(const std::string& vdat);

// The placement of a transfer from its modules; a module with no bytes is
// missing.
Placement read_placement(const NamedModule& layer_definition, const NamedModule& internal, const NamedModule& external,
                         const NamedModule& raster, const NamedModule& identification);

#endif
