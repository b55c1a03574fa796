// The output formats in one table, each row in a file of its own under
// output/formats/: what -f calls it, the extension of its images, what kind
// of image it is, the sidecars that go beside it, its largest side, the
// engines that import it, its writer and its test of a whole image. The
// arguments, the plan's checks, -n, the finder (which meets a folder's own
// images), the mosaic and the writer all read it, so a format is a file and
// a row.
#ifndef QUORVEL_FORMATS_H
#define QUORVEL_FORMATS_H

#include "output/conversion.h"

#include <cstddef>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

// What a format's values are, which decides what a range does to them.
enum class FormatKind {
    legacy,    // the dialogue's 24-bit map: its own extremes, or a given range
    heightmap, // 1 to 65535 over a range (its own extremes unless given), 0 void: heights a step of range / 65534 apart
    picture,   // colours over a range, lit by the slopes: the posts' spacing is read even without -g
    heights,   // the samples as they are, in the transfer's unit: no range maps them
};

// The sidecars a format writes beside its image with -g.
enum FormatSidecars : unsigned {
    pam_sidecar_file = 1u,  // NAME.EXT.aux.xml, GDAL's PAM: the place, and a heightmap's range
    raw_header_file = 2u,   // NAME.hdr: raw samples, which GIS reads only through a header
};

struct Format {
    ImageFormat id;
    const char* name;       // as -f takes it: "tga", "png16", "r16", "tif", "preview"
    const char* extension;  // of its images: ".tga", ".png", ".r16", ".tif", ".preview.png"
    const char* also_named; // another ending -o and --mosaic take for it with -f (a preview is a PNG), or null
    FormatKind kind;
    unsigned sidecars;      // FormatSidecars; none when its georeference is inside the image
    bool placed_inside;     // its georeference inside the image: placed even without -g
    std::size_t largest_side; // posts a side its header holds
    bool may_be_empty;      // a grid of no cells has an image (a header alone, or no bytes); PNG and TIFF have none
    std::span<const char* const> engines; // the engines that import it, as --engine names them
    // The image of `grid` into `out` (see write_image).
    bool (*write)(const HeightGrid& grid, const ImageRequest& request, std::streambuf& out, std::size_t& clamped);
    // Whether the file is a whole image of the format for a grid of rows x
    // columns, as its writer writes one (see image_is_whole).
    bool (*is_whole)(const std::string& path, std::size_t rows, std::size_t columns);
};

// Every format, the default (tga) first.
std::span<const Format* const> all_formats();
const Format& format_of(ImageFormat id);
// The format -f names, or null.
const Format* format_named(std::string_view name);
// The format whose extension ends `file_name` (in any case), the longest
// that does (NAME.preview.png is a preview), or null.
const Format* format_by_extension(const std::string& file_name);

// Whether `file_name` may name an image of the format: it ends in its
// extension (in any case), or in the other ending it takes.
bool may_name_image_of(const std::string& file_name, ImageFormat id);

// The extension of the format's images.
inline const char* extension_of(ImageFormat id)
{
    return format_of(id).extension;
}

// What a range does to the format's values: whether one maps them at all,
// and whether, without one, the image's own extremes are found for the
// image and its sidecar (a legacy TGA finds its extremes as the dialogue does).
inline bool takes_range(const Format& f)
{
    return f.kind != FormatKind::heights;
}
inline bool maps_own_range(const Format& f)
{
    return f.kind == FormatKind::heightmap || f.kind == FormatKind::picture;
}

// Whether --engine=ENGINE (its name) imports the format.
bool engine_imports(const Format& f, std::string_view engine);

// The formats' names as -f lists them ("tga, png16, r16, tif or preview"),
// and the extensions ("(.tga, .png, .r16, .tif, .preview.png)").
std::string format_names_listed();
std::string format_extensions_listed();

// The image of `grid` into `out`, by the request's format's writer. For TGA
// without a range, the dialogue's map of the extremes, byte for byte; with
// one, slope = 16,000,000 / (HIGH - LOW) and intercept = 16,000,000 - slope
// x HIGH over the heights in metres. For PNG and raw heights, v = 1 +
// round((h - LOW) x 65534 / (HIGH - LOW)), 1 when HIGH = LOW, 0 for a void
// sample; PNG and raw rows run north first, TGA rows south first. Valid
// heights outside a given range are clamped to it, and counted in
// `clamped`. A GeoTIFF holds the samples as they are (see
// geotiff_writer.h); a preview is the picture preview_writer.h draws over
// the range. False when a write failed.
bool write_image(const HeightGrid& grid, const ImageRequest& request, std::streambuf& out, std::size_t& clamped);

// Whether the file `path` is a whole image of the format for a grid of
// rows x columns, as write_image() writes one: a TGA's header and 3 bytes a
// cell; a PNG's header of that size and its chunks through IEND, the file's
// last bytes (16-bit grey, or for a preview 8-bit RGB); raw heights' 2
// bytes a cell; a GeoTIFF as geotiff_is_whole() has it. A file cut short,
// another program's or another size is not.
bool image_is_whole(const std::string& path, ImageFormat format, std::size_t rows, std::size_t columns);

// The sidecars beside an image: NAME.png.aux.xml (GDAL's PAM), and for raw
// heights also the header NAME.hdr (in place of .r16, or after a name that
// does not end in it).
std::string aux_name(const std::string& image);
std::string header_name(const std::string& image);
// The names of every sidecar the image may have beside it: the PAM sidecar
// (which GIS may leave beside any image) and the format's own.
std::vector<std::string> sidecar_names(const std::string& image, ImageFormat id);
// What the names of sidecars end in, whatever the format.
std::span<const char* const> sidecar_endings();
// The most files one image's set holds (the image and its sidecars): the
// slots of unfinished files a conversion needs.
std::size_t most_files_in_a_set();

#endif
