// The files written beside an image so that GIS places it: a PAM sidecar
// (NAME.png.aux.xml and the like) with the coordinate system (compound with
// the heights' vertical datum where the transfer names one), the
// geotransform, the title and, for heightmaps, how a value turns back into
// metres; for raw heights an ESRI .hdr, without which GDAL cannot open the
// raw file at all.
#ifndef QUORVEL_SIDECARS_H
#define QUORVEL_SIDECARS_H

#include "output/conversion.h"
#include "raster/grid/place.h"

#include <cstdint>
#include <optional>
#include <string>

// The coordinate system as WKT, as GDAL names it (EPSG authorities).
std::string coordinate_system_wkt(const Georeference& where);

// The PAM sidecar's text, its system compound with heights in metres where
// the georeference names a vertical datum; `range` is the heightmap's (its
// values' offset and scale in metres, 0 no data), or null for a TGA or a
// picture, whose pixels are not linear in height. `map_range`: the heights
// a TGA's values or a picture's colours span (a TGA's only when --range gave
// it), kept as the metadata item HEIGHT_RANGE (LOW:HIGH in metres), so that
// a resumed run can tell how the image in place was mapped and a reader
// what its colours mean.
std::string pam_sidecar(const Georeference& where, const HeightRange* range, const HeightRange* map_range = nullptr);

// The image a sidecar describes, as written: its size in bytes and the
// CRC-32 of its bytes.
struct ImageIdentity {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    friend bool operator==(const ImageIdentity&, const ImageIdentity&) = default;
};

// The PAM sidecar `pam` naming the image it describes, in a metadata domain
// of this program's own that GIS reads past: a resumed run (-n) tells by it
// the image its sidecars were written with from another left beside them.
std::string naming_the_image(const std::string& pam, const ImageIdentity& image);
// The image a PAM sidecar's text names, and in `rest` the text without that
// item (what naming_the_image() was given); nullopt when it names none.
std::optional<ImageIdentity> image_named(const std::string& pam, std::string& rest);

// The .hdr of raw 16-bit little-endian heights of rows x columns.
std::string raw_header(std::size_t rows, std::size_t columns);

#endif
