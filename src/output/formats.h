// The output formats in one table: what -f calls each, the extension of its
// images, the sidecars that go beside them and their names. The arguments,
// the plan's checks, -n, the finder (which meets a folder's own images) and
// the writer all read it, so a format is added here once.
#ifndef QUORVEL_FORMATS_H
#define QUORVEL_FORMATS_H

#include "output/conversion.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Format {
    ImageFormat id;
    const char* name;      // as -f takes it: "tga", "png16", "r16", "tif", "preview"
    const char* extension; // of its images: ".tga", ".png", ".r16", ".tif", ".preview.png"
    bool raw_header;       // raw samples, which GIS reads only through a NAME.hdr beside them
    bool as_they_are;      // the samples as they are, in the transfer's unit: no range maps them
    bool placed_inside;    // its georeference inside the image: no sidecar is written
    bool shaded;           // a picture lit by its slopes: the posts' spacing is read even without -g
};

// Every format, the default (tga) first.
std::span<const Format> all_formats();
const Format& format_of(ImageFormat id);
// The format -f names, or null.
const Format* format_named(std::string_view name);
// The format whose extension ends `file_name` (in any case), the longest
// that does (NAME.preview.png is a preview), or null.
const Format* format_by_extension(const std::string& file_name);

// Whether `file_name` may name an image of the format: it ends in its
// extension (in any case), or, for a preview, which is a PNG, in .png.
bool may_name_image_of(const std::string& file_name, ImageFormat id);

// The extension of the format's images.
inline const char* extension_of(ImageFormat id)
{
    return format_of(id).extension;
}

// The sidecars beside an image: NAME.png.aux.xml (GDAL's PAM), and for raw
// heights also the header NAME.hdr (in place of .r16, or after a name that
// does not end in it).
std::string aux_name(const std::string& image);
std::string header_name(const std::string& image);
std::vector<std::string> sidecar_names(const std::string& image, ImageFormat id);
// What the names of sidecars end in, whatever the format.
std::span<const char* const> sidecar_endings();
// The most files one image's set holds (the image and its sidecars): the
// slots of unfinished files a conversion needs.
std::size_t most_files_in_a_set();

#endif
