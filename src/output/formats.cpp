// The table of output formats and the names of their sidecars.
#include "output/formats.h"
#include "text.h"

#include <algorithm>
#include <cctype>

namespace {

// Every lookup here scans this one table by id, name or extension, and the sidecar functions build
// their lists from its raw_header flag. The first row also serves as the fallback of format_of().
const Format formats[] = {
    {ImageFormat::tga, "tga", ".tga", false, false, false, false},
    {ImageFormat::png16, "png16", ".png", false, false, false, false},
    {ImageFormat::r16, "r16", ".r16", true, false, false, false},
    {ImageFormat::tif, "tif", ".tif", false, true, true, false},
    {ImageFormat::preview, "preview", ".preview.png", false, false, false, true},
};

// These must stay in step with the suffixes that aux_name() and header_name() append.
const char* const endings[] = {".aux.xml", ".hdr"};

} // namespace

std::span<const Format> all_formats()
{
    return formats;
}

const Format& format_of(ImageFormat id)
{
    for (const Format& f : formats)
        if (f.id == id)
            return f;
    // An id without a row yields the tga row, so the reference is always valid.
    return formats[0];
}

const Format* format_named(std::string_view name)
{
    for (const Format& f : formats)
        if (name == f.name)
            return &f;
    return nullptr;
}

const Format* format_by_extension(const std::string& file_name)
{
    // For a.preview.png both .png and .preview.png match; comparing lengths picks the preview
    // whatever the row order.
    const Format* found = nullptr;
    for (const Format& f : formats)
        if (ends_with_nocase(file_name, f.extension) &&
            (!found || std::string_view(f.extension).size() > std::string_view(found->extension).size()))
            found = &f;
    return found;
}

bool may_name_image_of(const std::string& file_name, ImageFormat id)
{
    return ends_with_nocase(file_name, format_of(id).extension) ||
           (id == ImageFormat::preview && ends_with_nocase(file_name, ".png"));
}

std::string aux_name(const std::string& image)
{
    return image + ".aux.xml";
}

std::string header_name(const std::string& image)
{
    // map.r16 gives map.hdr, while map.dat gives map.dat.hdr; the 4 is the length of .r16.
    return (ends_with_nocase(image, ".r16") ? image.substr(0, image.size() - 4) : image) + ".hdr";
}

std::vector<std::string> sidecar_names(const std::string& image, ImageFormat id)
{
    if (format_of(id).raw_header)
        return {aux_name(image), header_name(image)};
    return {aux_name(image)};
}

std::span<const char* const> sidecar_endings()
{
    return endings;
}

std::size_t most_files_in_a_set()
{
    // Only the count matters, so any name does: r16 gives 1 + 2 = 3, the others 2.
    std::size_t most = 0;
    for (const Format& f : formats)
        most = std::max(most, 1 + sidecar_names("x", f.id).size());
    return most;
}
