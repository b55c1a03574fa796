// The table of output formats, made of their rows, and the names of their
// sidecars.
#include "output/formats.h"
#include "output/formats/rows.h"
#include "platform/file_names.h"
#include "text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

// The order -f, --help and the manual list them in.
const Format* const formats[] = {&tga_format, &png16_format, &r16_format, &tif_format, &preview_format};

// These must stay the suffixes that aux_name() and header_name() append, since nothing ties the
// two together.
const char* const endings[] = {".aux.xml", ".hdr"};

} // namespace

std::span<const Format* const> all_formats()
{
    return formats;
}

// An id that no row carries gets the table's first row, so the reference returned is valid for any
// value.
const Format& format_of(ImageFormat id)
{
    for (const Format* f : formats)
        if (f->id == id)
            return *f;
    return *formats[0];
}

// The match is exact and case-sensitive, unlike the extension tests below.
const Format* format_named(std::string_view name)
{
    for (const Format* f : formats)
        if (name == f->name)
            return f;
    return nullptr;
}

const Format* format_by_extension(const std::string& file_name)
{
    const Format* found = nullptr;
    // Every row is tried, because one extension can end in another: "a.preview.png" ends in both
    // .png (4 characters) and .preview.png (12), and the longer wins wherever it stands in the
    // table.
    for (const Format* f : formats)
        if (ends_with_nocase(file_name, f->extension) &&
            (!found || std::string_view(f->extension).size() > std::string_view(found->extension).size()))
            found = f;
    return found;
}

bool may_name_image_of(const std::string& file_name, ImageFormat id)
{
    const Format& f = format_of(id);
    return ends_with_nocase(file_name, f.extension) || (f.also_named && ends_with_nocase(file_name, f.also_named));
}

bool engine_imports(const Format& f, std::string_view engine)
{
    return std::find(f.engines.begin(), f.engines.end(), engine) != f.engines.end();
}

std::string format_names_listed()
{
    std::string listed;
    for (std::size_t k = 0; k < std::size(formats); ++k)
        listed += (k == 0 ? "" : k + 1 == std::size(formats) ? " or " : ", ") + std::string(formats[k]->name);
    return listed;
}

std::string format_extensions_listed()
{
    std::string listed;
    for (const Format* f : formats)
        listed += (listed.empty() ? "(" : ", ") + std::string(f->extension);
    return listed + ")";
}

bool write_image(const HeightGrid& grid, const ImageRequest& request, std::streambuf& out, std::size_t& clamped)
{
    return format_of(request.format).write(grid, request, out, clamped);
}

bool image_is_whole(const std::string& path, ImageFormat format, std::size_t rows, std::size_t columns)
{
    return format_of(format).is_whole(path, rows, columns);
}

bool file_size_is(const std::string& path, std::uintmax_t& size)
{
    std::error_code absent;
    // The error_code overload reports a missing or unreadable file without throwing; `size` means
    // nothing when the result is false.
    size = std::filesystem::file_size(path_of(path), absent);
    return !absent;
}

FileBytes::FileBytes(const std::string& path) : in(path_of(path), std::ios::binary) {}

bool FileBytes::at(std::uintmax_t at, unsigned char* into, std::size_t n)
{
    // A read past the end leaves the stream failed, and seekg() would then do nothing; clearing
    // first lets each call stand alone. A short read returns false, though `into` may be partly
    // filled.
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    return static_cast<bool>(in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(n)));
}

std::string aux_name(const std::string& image)
{
    return image + ".aux.xml";
}

std::string header_name(const std::string& image)
{
    // The 4 is the length of ".r16": "a.r16" gives "a.hdr", while "a.raw" gives "a.raw.hdr".
    return (ends_with_nocase(image, ".r16") ? image.substr(0, image.size() - 4) : image) + ".hdr";
}

std::vector<std::string> sidecar_names(const std::string& image, ImageFormat id)
{
    // The PAM name is listed whether or not the format's flags include pam_sidecar_file.
    if (format_of(id).sidecars & raw_header_file)
        return {aux_name(image), header_name(image)};
    return {aux_name(image)};
}

std::span<const char* const> sidecar_endings()
{
    return endings;
}

std::size_t most_files_in_a_set()
{
    std::size_t most = 0;
    // Only the number of names counts, so any image name does; a format with raw_header_file gives
    // 1 + 2 = 3.
    for (const Format* f : formats)
        most = std::max(most, 1 + sidecar_names("x", f->id).size());
    return most;
}
