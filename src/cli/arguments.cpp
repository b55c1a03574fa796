// The command line's options, read the way Unix tools read theirs.
#include "cli/command_line.h"
#include "cli/report.h"
#include "output/formats.h"
#include "output/tiles/tile_formats.h"
#include "output/tiles/web_mercator.h"
#include "platform/usage_examples.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

// Holds the help text and turns the command line into an Options and a Request. parse_arguments
// walks argv with getopt_long, hands each value that needs checking to a small reader above it,
// and stops at the first value that is refused, with a one-line message in problem. Once all
// options are read it collects the transfers and checks the options against each other, since that
// can't be done while some are still to come. The readers write straight into Options, some of
// them before they have checked the whole value, so the options are fit for use only when
// Request::convert is returned.
const char usage_text[] =
    "Usage: quorvel\n"
    "       quorvel [OPTIONS] TRANSFER...\n"
    "Converts SDTS DEM transfers and USGS ASCII DEMs into 24-bit TGA images,\n"
    "16-bit heightmaps, GeoTIFFs or shaded pictures.\n"
    "\n"
    "Without arguments, asks for the layer-definition module, the cell-values\n"
    "module and the image's name of a 30 m transfer in a dialogue.\n"
    "\n"
    "With arguments, converts each TRANSFER without asking: a folder holding one\n"
    "transfer's modules, any one module file of a transfer (xxxxCATD.DDF,\n"
    QUORVEL_USAGE_ARCHIVES
    "samples, each module read by its own description. Each image is named after\n"
    "its modules (1107CEL0.DDF gives 1107.tga); one line per image written goes\n"
    "to standard output, one line per failed transfer to standard error.\n"
    "A TRANSFER may also be a USGS ASCII DEM, known by its header: a .dem file,\n"
    "gzipped or not, or the one DEM in an archive, named after its file\n"
    "(1107.dem.gz gives 1107.tga); UTM and geographic DEMs are placed, State\n"
    "Plane ones written unplaced (with a warning) and refused by -m.\n"
    "\n"
    "  -o, --output=PATH    the folder for the images, made if missing (default:\n"
    "                       the current folder); with one TRANSFER, a PATH ending\n"
    "                       in the format's extension or naming a file is the\n"
    "                       image file itself (with several, a usage error);\n"
    "                       the output is named by -o only, never among the\n"
    "                       TRANSFERs\n"
    "  -j, --jobs=N         convert N transfers at a time, 1 to 1024 (default: one\n"
    "                       per processor); each job holds its transfer's\n"
    "                       cell values in memory, 2 bytes a cell (4 for float)\n"
    "  -f, --format=FORMAT  tga (the default, the 24-bit map, NAME.tga), png16 (a\n"
    "                       16-bit greyscale PNG heightmap, NAME.png), r16 (raw\n"
    "                       16-bit little-endian heights, NAME.r16), tif (a\n"
    "                       GeoTIFF of the heights as they are, placed, NAME.tif)\n"
    "                       or preview (a picture to look at: shaded relief in\n"
    "                       the colours of height, an RGB PNG whose one\n"
    "                       transparent colour, black, marks the voids,\n"
    "                       NAME.preview.png); with -m, terrarium or\n"
    "                       terrain-rgb: web-map terrain tiles (Web Mercator\n"
    "                       PNGs of the heights as MapLibre decodes them) in\n"
    "                       the one file -m names, OUT.pmtiles or OUT.mbtiles\n"
    "  -r, --range=LOW:HIGH map the heights from LOW to HIGH metres, the same for\n"
    "                       every transfer so that tiles join, instead of each\n"
    "                       one's own extremes; --range=all: one range over all\n"
    "                       of the run's transfers\n"
    "  -g, --georef         write a georeferencing sidecar beside each image\n"
    "                       (NAME.png.aux.xml and the like; for r16 also NAME.hdr;\n"
    "                       a GeoTIFF is placed without one)\n"
    "  -m, --mosaic=FILE    join every TRANSFER into the one image FILE, by their\n"
    "                       place on the Earth (its format from -f or FILE's\n"
    "                       extension), in the system most of them share: posts\n"
    "                       on its lattice copied, others interpolated across\n"
    "                       zones and datums (NAD27 by NOAA's NADCON grids), the\n"
    "                       mean where two meet, each seam said with -v (or where\n"
    "                       they differ by more than a step)\n"
    "      --keep-going     with --mosaic, make it of the transfers that can be\n"
    "                       read and placed (the exit status is then 1)\n"
    "      --size=WxH, --size=N  with --mosaic, resample it to W by H posts over\n"
    "                       the same ground (N: its rectangle padded to a square\n"
    "                       about its centre, then N by N): the mean of the posts\n"
    "                       covered when shrinking, bilinear when enlarging\n"
    "      --crs=EPSG:N     with --mosaic, its coordinate system instead of the one\n"
    "                       most transfers share: NAD27, NAD83 or WGS 84 UTM north\n"
    "                       (26701-26760, 26901-26960, 32601-32660) or geographic\n"
    "                       (4267, 4269, 4326)\n"
    "      --spacing=METRES, --spacing=Ns  with --mosaic, its posts' spacing\n"
    "                       instead of the one taken from the transfers': metres\n"
    "                       for UTM, seconds of arc for degrees (1s; 0.333s is a\n"
    "                       third; a mosaic in degrees of UTM transfers takes 1s\n"
    "                       for 30 m, 0.333s for 10 m)\n"
    "      --fill           with --mosaic, fill every void (and --size's padding)\n"
    "                       smoothly from the heights around it, as engines\n"
    "                       cannot import holes\n"
    "      --engine=ENGINE  with --mosaic, make it what unreal, unity or godot\n"
    "                       imports (r16, or png16 for Unreal, .raw for Unity; a\n"
    "                       size it takes, the smallest that holds the mosaic,\n"
    "                       Unreal's along each axis; Unity's rows south first;\n"
    "                       every void filled as --fill does) and print the\n"
    "                       settings to type at its import\n"
    "      --keep-voids     with --engine, write the voids as 0, not filled\n"
    "      --memory=SIZE    with --mosaic, the memory it may hold (256M, 4G; a\n"
    "                       quarter of the machine's, at most 4G): a larger\n"
    "                       mosaic is made and written in bands of rows\n"
    "      --tile=N         with --engine, write the mosaic as N x N tiles (N one\n"
    "                       of the engine's sizes, unreal or unity) that share\n"
    "                       their edge posts, NAME_x0_y0.png... for Unreal (y\n"
    "                       south from 0), NAME_x0_z0.r16... for Unity (z north\n"
    "                       from 0), one setting for all; --size gives the whole\n"
    "                       set's posts, k x (N - 1) + 1 along each axis\n"
    "      --within=WEST,SOUTH,EAST,NORTH, --within=EPSG:N:XMIN,YMIN,XMAX,YMAX\n"
    "                       with --mosaic, cut it to that box (degrees on NAD83,\n"
    "                       or in a system --crs takes) on the lattice it would\n"
    "                       have without it: only the transfers that reach the\n"
    "                       box are read past their placement\n"
    "      --zfactor=Z      with -f preview, shade the heights raised Z times\n"
    "                       (default 1)\n"    "      --tile-size=N    with -f terrarium or terrain-rgb, tiles of 256 or 512\n"
    "                       pixels a side (default 512)\n"
    "      --zoom=MIN-MAX   with -f terrarium or terrain-rgb, the zooms made\n"
    "                       (default: up to the smallest whose pixels are no\n"
    "                       larger than the finest posts, down to the largest\n"
    "                       whose one tile holds the region)\n"
    "  -n, --no-clobber     skip a transfer whose image (and, with -g, sidecars\n"
    "                       naming that image) are in place as this run would\n"
    "                       write them (to resume an interrupted batch, run it\n"
    "                       again with -n); with --range=all it needs -g\n"
    "  -q, --quiet          print nothing on standard output, and no progress\n"
    "                       line or summary at a terminal\n"
    "  -v, --verbose        also say each transfer -n skips, the copies of a\n"
    "                       transfer converted once and each old sidecar\n"
    "                       removed, and end with the summary line wherever\n"
    "                       standard error goes\n"
    "  -0, --null           end each image listed with a NUL, not a newline (for\n"
    "                       xargs -0)\n"
    "      --no-sync        rename each image into place without first putting it\n"
    "                       on the disk: faster, for scratch output; a power cut\n"
    "                       may then leave an image empty or partial under its name\n"
    "  -h, --help           print this help and exit\n"
    "  -V, --version        print the version and exit\n"
    "\n"
    QUORVEL_USAGE_EXAMPLES
    "\n"
    "Exit status: 0 when every transfer was converted (or skipped by -n), 1 when\n"
    "any failed, 2 for a usage error, 128 + n when signal n ended the run.\n";

namespace {

// A positive count, as -j takes it: decimal digits only.
bool read_count(const char* text, int& count)
{
    // This test has to come before strtol, which by itself would accept leading spaces and a sign.
    // Leading zeros pass, so "007" gives 7.
    if (!*text || std::string(text).find_first_not_of("0123456789") != std::string::npos)
        return false;
    char* end = nullptr;
    // strtol sets errno on overflow but doesn't clear it on success, so a value left by an earlier
    // call would make a good count look bad.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // A run of digits too long for a long comes back with errno set and is refused here. The upper
    // limit also makes the cast to int below lossless, and count is left untouched when the text
    // is refused.
    if (*end != '\0' || errno != 0 || value < 1 || value > 1024)
        return false;
    count = static_cast<int>(value);
    return true;
}

// Whether the whole text is a decimal number as people write one: a sign,
// digits with a point among or after them, an exponent; not the
// hexadecimal, infinities and not-a-number strtod also reads, nor spaces.
bool decimal(const std::string& text)
{
    // k only moves forward, over one part of the number after another. An empty text is no trouble
    // here: text[0] is then the string's terminating null, and the text fails below for having no
    // digits.
    std::size_t k = text[0] == '-' || text[0] == '+' ? 1 : 0, digits = 0;
    // The cast matters: isdigit is undefined for a negative char, which a byte above 127 can be.
    for (; k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])); ++k)
        ++digits;
    // Digits before and after the point go into one count, so "5." and ".5" both pass while "."
    // and "-" are refused just below.
    if (k < text.size() && text[k] == '.')
        for (++k; k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])); ++k)
            ++digits;
    if (digits == 0)
        return false;
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
        // Steps over the e and, if there is one, its sign. In "1e-3" the e is at 1, so k becomes 3
        // and the digit there moves it to 4, the end. In "1e" or "1e+" k is already at the end, no
        // exponent digit follows and the text is refused.
        k += k + 1 < text.size() && (text[k + 1] == '-' || text[k + 1] == '+') ? 2 : 1;
        const std::size_t exponent = k;
        while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])))
            ++k;
        if (k == exponent)
            return false;
    }
    // Whatever is left over refuses the text: for "30m" k stops at 2 of 3 characters.
    return k == text.size();
}

// A decimal number (of metres, or a factor), the whole text, finite.
bool read_metres(const std::string& text, double& value)
{
    // decimal has to pass first, because strtod alone would take "inf", "nan", "0x10" and leading
    // spaces.
    if (text.empty() || !decimal(text))
        return false;
    char* end = nullptr;
    errno = 0;
    // The value is stored before it is judged, so a refused number such as 1e999 still overwrites
    // what the caller had there. The callers in this file give up on the whole option when that
    // happens.
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

// --spacing: metres, or seconds of arc with an s (0.333s and the like a
// whole fraction of a second, 1/3, as the transfers' grids are posted).
bool read_spacing(const std::string& text, Options& options)
{
    // Set on each call, so a later --spacing in metres also undoes the unit of an earlier one in
    // seconds. A lone "s" leaves an empty number, which read_metres refuses.
    options.spacing_in_arc_seconds = !text.empty() && text.back() == 's';
    if (!read_metres(options.spacing_in_arc_seconds ? text.substr(0, text.size() - 1) : text, options.spacing) ||
        !(options.spacing > 0))
        return false;
    if (options.spacing_in_arc_seconds && options.spacing < 1) {
        // For 0.333s, 1 / 0.333 is about 3.003 and rounds to 3; the difference of 0.003 is below
        // 0.03, so the spacing becomes exactly 1/3. For 0.4s, 2.5 rounds to 3 and is 0.5 away, so
        // 0.4 stays as typed. Without this step, posts meant to be a third of a second apart would
        // drift off the lattice by a little more at each post.
        const double fraction = std::round(1 / options.spacing);
        if (std::abs(1 / options.spacing - fraction) < 0.01 * fraction) // within 1 %
            options.spacing = 1 / fraction;
    }
    return true;
}

// EPSG:N for the UTM north zones of NAD27, NAD83 and WGS 84, or their
// geographic systems.
bool read_crs(const std::string& text, Options& options)
{
    // The lengths allow one to five digits after the prefix. That keeps stoi below from throwing,
    // as it would on no digits or on a number too large for an int.
    if (text.size() < 6 || text.compare(0, 5, "EPSG:") != 0 || text.size() > 10 ||
        text.find_first_not_of("0123456789", 5) != std::string::npos)
        return false;
    const int code = std::stoi(text.substr(5));
    // Each row pairs a datum's geographic code with the number its UTM codes count up from, so
    // that the zone is the code less utm_base.
    const struct {
        int geographic, utm_base;
        const char* datum;
    } systems[] = {{4267, 26700, "NAS"}, {4269, 26900, "NAX"}, {4326, 32600, "WGE"}};
    for (const auto& s : systems) {
        // EPSG:26917 lies above 26900 and not beyond 26960, so it gives the datum "NAX" and zone
        // 17. The base itself, 26900, is no zone and is refused. Zone 0 stands for degrees, and
        // read_within relies on that.
        if (code == s.geographic || (code > s.utm_base && code <= s.utm_base + 60)) {
            options.crs_datum = s.datum;
            options.crs_zone = code == s.geographic ? 0 : code - s.utm_base;
            return true;
        }
    }
    return false;
}

// --within: WEST,SOUTH,EAST,NORTH in degrees on NAD83, or
// EPSG:N:XMIN,YMIN,XMAX,YMAX in a system --crs takes; "" when it is read,
// else what is wrong with it.
std::string read_within(const std::string& text, Options& options)
{
    const std::string shown = "'" + text + "'";
    const std::string form = "--within takes WEST,SOUTH,EAST,NORTH in degrees on NAD83, or "
                             "EPSG:N:XMIN,YMIN,XMAX,YMAX in a system --crs takes, not " + shown;
    std::string numbers = text;
    // What holds for a box without an EPSG prefix: zone 0, degrees on NAD83. They are set on each
    // call, so nothing of an earlier --within remains.
    options.within_datum = "NAX";
    options.within_zone = 0;
    if (text.compare(0, 5, "EPSG:") == 0) {
        // The search starts behind the prefix's own colon. In "EPSG:26917:1,2,3,4" it finds the
        // one at 10, so read_crs gets "EPSG:26917" and the four numbers begin at 11.
        const std::size_t colon = text.find(':', 5);
        // A scratch Options takes the system. If read_crs wrote into the real one, the box's
        // system would pass for a --crs and become the mosaic's own.
        Options system;
        if (colon == std::string::npos || !read_crs(text.substr(0, colon), system))
            return form;
        options.within_datum = system.crs_datum;
        options.within_zone = system.crs_zone;
        numbers = text.substr(colon + 1);
    }
    std::size_t from = 0;
    for (int k = 0; k < 4; ++k) {
        // The first three numbers end at a comma, the fourth at the end of the text. A fifth
        // number therefore stays attached to the fourth, as in "4,5", and read_metres refuses it;
        // too few numbers fail for want of a comma.
        const std::size_t comma = k < 3 ? numbers.find(',', from) : numbers.size();
        if (comma == std::string::npos || !read_metres(numbers.substr(from, comma - from), options.within_box[k]))
            return form;
        from = comma + 1;
    }
    const double* box = options.within_box;
    // The box is kept in the order it is typed: 0 west, 1 south, 2 east, 3 north. Equal edges
    // count as empty too.
    if (!(box[0] < box[2]) || !(box[1] < box[3]))
        return "--within's box is empty: its west must be less than its east and its south less than its north, "
               "not " + shown;
    // Zone 0 covers both the plain form and the geographic EPSG codes; a UTM box is in metres, so
    // these limits don't apply to it. Together with west less than east, they mean that a box
    // can't cross the 180th meridian.
    if (options.within_zone == 0 && (box[1] < -90 || box[3] > 90 || box[0] < -180 || box[2] > 180))
        return "--within's latitudes lie from -90 to 90 degrees and its longitudes from -180 to 180, not " + shown;
    // Set last, once the box has passed every check, so a refused text doesn't turn the cut on.
    options.within = true;
    return "";
}

// WxH, or N for N x N, each side from 2 to 65535.
bool read_size(const std::string& text, Options& options)
{
    // Five digits at most keep stoul from throwing, and the range then cuts 99999 down to 65535.
    // As a side is at least 2, a size_columns above 0 can later serve as the sign that --size was
    // given.
    auto side = [](const std::string& digits, std::size_t& into) {
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        into = std::stoul(digits);
        return into >= 2 && into <= 65535;
    };
    const std::size_t x = text.find_first_of("xX");
    options.size_square = x == std::string::npos;
    // A single N is read twice so that columns and rows are both filled in; size_square is what
    // tells it from NxN typed out. With an x, the text is split at the first one, so "512x" fails
    // on an empty side and "1x2x3" on the x left in the second.
    if (options.size_square)
        return side(text, options.size_columns) && side(text, options.size_rows);
    return side(text.substr(0, x), options.size_columns) && side(text.substr(x + 1), options.size_rows);
}

// --memory: decimal digits, then K, M or G (of 1024s) or nothing for
// bytes; at least 1M, so that a band of a tile's rows has room.
bool read_memory(const std::string& text, unsigned long long& bytes)
{
    // This is the place of the unit, if any. It is 0 when the text starts with something other
    // than a digit, and npos when the text is all digits or empty, which is why emptiness is
    // tested separately.
    std::size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || text.empty())
        return false;
    if (digits == std::string::npos)
        digits = text.size();
    const std::string unit = text.substr(digits);
    int shift = 0;
    if (unit == "K" || unit == "k")
        shift = 10;
    else if (unit == "M" || unit == "m")
        shift = 20;
    else if (unit == "G" || unit == "g")
        shift = 30;
    else if (!unit.empty())
        return false;
    // Twelve digits stay well within 64 bits, so stoull can't throw on them.
    if (digits > 12)
        return false;
    const unsigned long long value = std::stoull(text.substr(0, digits));
    // Checked before shifting, so that no bits are lost: the result may not exceed 2 to the 62nd.
    // With G the shift is 30, which leaves at most 2 to the 32nd as the number typed.
    if (value > (1ull << (62 - shift)))
        return false;
    bytes = value << shift;
    // "256M" gives 256 << 20, or 268435456. "1024K" is exactly the least allowed, while "1023K"
    // falls short. An accepted size is never 0, so parse_arguments can take a nonzero memory to
    // mean that the option was given.
    return bytes >= (1ull << 20);
}

// LOW:HIGH with LOW below HIGH, or all.
bool read_range(const std::string& text, Options& options)
{
    // Both fields are set before the text is checked, which does no harm as parse_arguments ends
    // with a usage error when this returns false.
    options.ranged = true;
    options.range_text = text;
    if (text == "all") {
        options.range_of_all = true;
        return true;
    }
    const std::size_t colon = text.find(':');
    // The split is at the first colon; a second one would land in HIGH and be refused as no
    // number. LOW may be negative, as in "-5:100", but equal ends are refused, since they would
    // leave a range of no height.
    return colon != std::string::npos && read_metres(text.substr(0, colon), options.range.low) &&
           read_metres(text.substr(colon + 1), options.range.high) && options.range.low < options.range.high;
}

// --zoom=MIN-MAX: two zooms of decimal digits, MIN at most MAX.
bool read_zooms(const std::string& text, Options& options)
{
    // The first dash separates the two, so "-1-3" has an empty MIN and is refused.
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos)
        return false;
    // Two digits at most, so stoi can't throw; the limit of deepest_zoom is checked on the number
    // itself.
    auto zoom = [](const std::string& part, int& z) {
        if (part.empty() || part.size() > 2 || part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        z = std::stoi(part);
        return z <= deepest_zoom;
    };
    // MIN may equal MAX, as in 5-5 for a single zoom. An accepted max_zoom is 0 or more, and
    // parse_arguments takes that as the sign that --zoom was given.
    return zoom(text.substr(0, dash), options.min_zoom) && zoom(text.substr(dash + 1), options.max_zoom) &&
           options.min_zoom <= options.max_zoom;
}

// What map tiles refuse, "" for nothing: a file that is no container, and
// the options that shape an image, where the tiles' lattice is Web
// Mercator's zooms.
std::string tiles_refusal(const Options& options)
{
    // options.tiles is dereferenced here, so this may only be called when -f named a tile format.
    const std::string f = std::string("-f ") + options.tiles->name;
    if (options.mosaic.empty())
        return f + " writes one file of map tiles: it goes with -m OUT.pmtiles or -m OUT.mbtiles";
    if (!names_tile_set(options.mosaic))
        return "--mosaic " + printable(options.mosaic) + " ends in neither .pmtiles nor .mbtiles, the files " + f +
               " writes";
    // These tests tell whether an option was given by its value alone. That works because the
    // readers refuse whatever would look unset: a side is at least 2, a spacing is above 0 and a
    // datum read is never empty.
    if (options.size_columns > 0 || !options.crs_datum.empty() || options.spacing > 0 ||
        options.engine != Options::Engine::none)
        return "--size, --crs, --spacing and --engine shape a mosaic's image; " + f +
               " is on Web Mercator's zooms (--zoom chooses them)";
    if (options.ranged || options.georef || options.z_factor_given)
        return "-r, -g and --zfactor are for images; " + f + " holds the heights as they are, placed";
    return "";
}

} // namespace

Request parse_arguments(int argc, char** argv, Options& options, std::string& problem)
{
    // With a null flag pointer, getopt_long returns the letter in the last column, so a long name
    // and its short form reach the same case. The letters that are missing from the short option
    // string below, such as 'S' or 'K', can only be reached by their long names, but must still
    // differ from all the others. The entry of nulls ends the table, for getopt_long and for the
    // search in the default case.
    static const option long_options[] = {
        {"output", required_argument, nullptr, 'o'}, {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, 'q'},        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {"null", no_argument, nullptr, '0'},
        {"format", required_argument, nullptr, 'f'}, {"range", required_argument, nullptr, 'r'},
        {"georef", no_argument, nullptr, 'g'},       {"no-clobber", no_argument, nullptr, 'n'},
        {"verbose", no_argument, nullptr, 'v'},      {"no-sync", no_argument, nullptr, 'S'},
        {"mosaic", required_argument, nullptr, 'm'}, {"keep-going", no_argument, nullptr, 'K'},
        {"size", required_argument, nullptr, 'Z'},   {"engine", required_argument, nullptr, 'E'},
        {"fill", no_argument, nullptr, 'F'},         {"crs", required_argument, nullptr, 'C'},
        {"spacing", required_argument, nullptr, 'P'}, {"zfactor", required_argument, nullptr, 'Y'},
        {"keep-voids", no_argument, nullptr, 'W'},   {"memory", required_argument, nullptr, 'M'},
        {"within", required_argument, nullptr, 'B'}, {"tile", required_argument, nullptr, 'T'},
        {"tile-size", required_argument, nullptr, 'X'}, {"zoom", required_argument, nullptr, 'O'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0; // the messages are ours, one line each
    // getopt keeps its place in this global, so setting it to 1 makes the scan begin at the first
    // argument.
    optind = 1;
    int option_index = 0;
    // The colon at the start of the string makes getopt return ':' for a missing value and '?' for
    // an unknown option, which the default case needs to tell them apart. A colon after a letter
    // means that the option takes a value.
    for (int c; (c = getopt_long(argc, argv, ":o:j:q0hVf:r:gnvm:", long_options, &option_index)) != -1;) {
        switch (c) {
        case 'o':
            options.output = optarg;
            break;
        case 'j':
            if (!read_count(optarg, options.jobs)) {
                problem = std::string("-j takes a number of transfers from 1 to 1024, not '") + optarg + "'";
                return Request::usage_error;
            }
            break;
        case 'q':
            options.quiet = true;
            break;
        case '0':
            options.null = true;
            break;
        case 'f':
            options.format_given = true;
            // Assigned at each -f, so the last one decides whether tiles are made. The name is
            // looked up among both the tile and the image formats, and is an error only if neither
            // knows it.
            options.tiles = tile_format_named(optarg);
            if (const Format* f = format_named(optarg)) {
                options.format = f->id;
            } else if (!options.tiles) {
                std::string names = format_names_listed();
                // Turns a list like "a, b or c" into "a, b, c", so that the tile formats can
                // follow it. The list has to contain an " or ": without one, rfind would give npos
                // and replace would throw.
                names.replace(names.rfind(" or "), 4, ", "); // the tiles' names end the list
                problem = "-f takes " + names + ", " + tile_format_names_listed() + ", not '" + optarg + "'";
                return Request::usage_error;
            }
            break;
        case 'r':
            if (!read_range(optarg, options)) {
                problem = std::string("-r takes LOW:HIGH in metres with LOW below HIGH, or all, not '") + optarg + "'";
                return Request::usage_error;
            }
            break;
        case 'g':
            options.georef = true;
            break;
        case 'n':
            options.no_clobber = true;
            break;
        case 'v':
            options.verbose = true;
            break;
        case 'S': // --no-sync, long only
            options.no_sync = true;
            break;
        case 'm':
            options.mosaic = optarg;
            break;
        case 'K': // --keep-going, long only
            options.keep_going = true;
            break;
        case 'C': // --crs, long only
            if (!read_crs(optarg, options)) {
                problem = std::string("--crs takes EPSG:N for NAD27, NAD83 or WGS 84 UTM north (26701-26760, "
                                      "26901-26960, 32601-32660) or geographic (4267, 4269, 4326), not '") +
                          optarg + "'";
                return Request::usage_error;
            }
            break;
        case 'P': // --spacing, long only
            if (!read_spacing(optarg, options)) {
                problem = std::string("--spacing takes metres (30) or seconds of arc (1s, 0.333s) above 0, not '") +
                          optarg + "'";
                return Request::usage_error;
            }
            break;
        case 'Y': // --zfactor, long only
            // The reader for metres serves here too, so forms like 1.5 and 1e2 are accepted; zero,
            // negative factors and those above a million are sorted out afterwards.
            if (!read_metres(optarg, options.z_factor) || !(options.z_factor > 0) || options.z_factor > 1e6) {
                problem = std::string("--zfactor takes a factor above 0 (at most 1000000), not '") + optarg + "'";
                return Request::usage_error;
            }
            options.z_factor_given = true;
            break;
        case 'F': // --fill, long only
            options.fill = true;
            break;
        case 'W': // --keep-voids, long only
            options.keep_voids = true;
            break;
        case 'E': { // --engine, long only
            const std::string engine = optarg;
            if (engine == "unreal")
                options.engine = Options::Engine::unreal;
            else if (engine == "unity")
                options.engine = Options::Engine::unity;
            else if (engine == "godot")
                options.engine = Options::Engine::godot;
            else {
                problem = "--engine takes unreal, unity or godot, not '" + engine + "'";
                return Request::usage_error;
            }
            break;
        }
        case 'B': // --within, long only
            // read_within reports by its message instead of a bool, because several different
            // things can be wrong with a box; an empty message means that it was read.
            if (problem = read_within(optarg, options); !problem.empty())
                return Request::usage_error;
            break;
        case 'T': { // --tile, long only
            const std::string side = optarg;
            // Only the form is checked: one to five digits, which stoul can't fail on. Whether the
            // number is a size the chosen engine takes is not decided here, as --engine may still
            // follow.
            if (side.empty() || side.size() > 5 || side.find_first_not_of("0123456789") != std::string::npos) {
                problem = "--tile takes the posts along a tile's side (2017), not '" + side + "'";
                return Request::usage_error;
            }
            options.tile = std::stoul(side);
            break;
        }
        case 'Z': // --size, long only
            if (!read_size(optarg, options)) {
                problem = std::string("--size takes WxH or N, each from 2 to 65535, not '") + optarg + "'";
                return Request::usage_error;
            }
            break;
        case 'M': // --memory, long only
            if (!read_memory(optarg, options.memory)) {
                problem = std::string("--memory takes bytes, or a number with K, M or G, at least 1M, not '") +
                          optarg + "'";
                return Request::usage_error;
            }
            break;
        case 'X': // --tile-size, long only
            if (std::string(optarg) != "256" && std::string(optarg) != "512") {
                problem = std::string("--tile-size takes 256 or 512, not '") + optarg + "'";
                return Request::usage_error;
            }
            // The text is known to be one of the two accepted words, so atoi has nothing to fail
            // on. Being nonzero, the value also shows later that the option was given.
            options.tile_size = std::atoi(optarg);
            break;
        case 'O': // --zoom, long only
            if (!read_zooms(optarg, options)) {
                problem = "--zoom takes MIN-MAX, zooms from 0 to " + std::to_string(deepest_zoom) +
                          " with MIN at most MAX, not '" + optarg + "'";
                return Request::usage_error;
            }
            break;
        // Help and version return at once, so neither needs a TRANSFER and nothing after them is
        // looked at. A bad value in front still wins: "-j 0 -h" is a usage error, "-h -j 0" prints
        // the help.
        case 'h':
            return Request::help;
        case 'V':
            return Request::version;
        default: {
            // The argument getopt has just finished with, as typed. It is needed for messages
            // about long options, because optopt holds only a letter, and is 0 when a long name is
            // unknown.
            const std::string given = argv[optind - 1];
            // --quiet=1: an option that takes no value, given one (which
            // some getopts report as a missing value).
            if (optopt && given.compare(0, 2, "--") == 0 && given.find('=') != std::string::npos)
                for (const option* o = long_options; o->name; ++o)
                    if (o->val == optopt && o->has_arg == no_argument) {
                        problem = std::string("option '--") + o->name + "' doesn't allow an argument";
                        return Request::usage_error;
                    }
            // Tested after the search above, so that a ':' returned for "--quiet=1" isn't reported
            // as a value that is missing.
            if (c == ':')
                problem = "option '" + given + "' needs a value";
            else
                problem = (optopt ? std::string("unknown option '-") + static_cast<char>(optopt) + "'"
                                  : "unknown option '" + given + "'") +
                          " (a name that starts with '-' goes after --)";
            return Request::usage_error;
        }
        }
    }
    // When getopt_long has returned -1, optind is the first argument that is no option. Everything
    // from there on is a transfer, including names starting with '-' that were given after "--".
    for (int i = optind; i < argc; ++i)
        options.transfers.emplace_back(argv[i]);
    // This also catches an argv that holds nothing but the program's name. It comes after the
    // loop, so a faulty option is reported before a missing transfer.
    if (options.transfers.empty()) {
        problem = "no TRANSFER given";
        return Request::usage_error;
    }
    // Only a sidecar records the range an image in place was mapped with:
    // without one, -n would keep tiles of another range beside new ones.
    if (!options.mosaic.empty() && !options.output.empty()) {
        problem = "--mosaic names the one image; -o is for the images of a batch";
        return Request::usage_error;
    }
    // From here on, options that only mean something for a mosaic are refused without one, so that
    // they aren't silently ignored.
    if (options.mosaic.empty() && options.size_columns > 0) {
        problem = "--size resamples a mosaic: it goes with --mosaic";
        return Request::usage_error;
    }
    if (options.mosaic.empty() && (!options.crs_datum.empty() || options.spacing > 0)) {
        problem = "--crs and --spacing choose a mosaic's lattice: they go with --mosaic";
        return Request::usage_error;
    }
    if (options.mosaic.empty() && options.fill) {
        problem = "--fill fills the voids of a mosaic: it goes with --mosaic";
        return Request::usage_error;
    }
    // As --engine can't pass without --mosaic, the checks that tie --keep-voids and --tile to
    // --engine tie them to a mosaic as well.
    if (options.mosaic.empty() && options.engine != Options::Engine::none) {
        problem = "--engine makes a mosaic for a game engine: it goes with --mosaic";
        return Request::usage_error;
    }
    if (options.keep_voids && options.engine == Options::Engine::none) {
        problem = "--keep-voids keeps the voids an engine's mosaic would have filled: it goes with --engine";
        return Request::usage_error;
    }
    // --fill may accompany --engine, which fills the voids anyway; only together with --keep-voids
    // does it contradict itself.
    if (options.keep_voids && options.fill) {
        problem = "--fill fills the voids that --keep-voids keeps: give one of them";
        return Request::usage_error;
    }
    if (options.mosaic.empty() && options.memory) {
        problem = "--memory bounds a mosaic's run: it goes with --mosaic";
        return Request::usage_error;
    }
    // Three cases that exclude each other: a tile format was chosen and must suit the other
    // options; an image format goes with a file name meant for tiles; or tile options were given
    // although no tiles are made.
    if (options.tiles) {
        if (problem = tiles_refusal(options); !problem.empty())
            return Request::usage_error;
    } else if (names_tile_set(options.mosaic)) {
        problem = "--mosaic " + printable(options.mosaic) + " names a file of map tiles: give -f " +
                  tile_format_names_listed();
        return Request::usage_error;
    } else if (options.tile_size != 0 || options.max_zoom >= 0) {
        problem = "--tile-size and --zoom cut map tiles: they go with -f " + tile_format_names_listed();
        return Request::usage_error;
    }
    if (options.mosaic.empty() && options.within) {
        problem = "--within cuts a mosaic to a box: it goes with --mosaic";
        return Request::usage_error;
    }
    if (options.tile > 0 && options.engine == Options::Engine::none) {
        problem = "--tile writes an engine's mosaic as tiles: it goes with --engine";
        return Request::usage_error;
    }
    // A set of tiles is many images, each renamed into place as it is
    // written: -n resumes it as it resumes a batch.
    if (!options.mosaic.empty() && options.no_clobber && options.tile == 0) {
        problem = "-n resumes a batch of images; a mosaic is one image, written whole";
        return Request::usage_error;
    }
    // Applies to a batch and to a set made with --tile alike. A fixed LOW:HIGH isn't held to this.
    if (options.no_clobber && options.range_of_all && !options.georef) {
        problem = "-n with --range=all needs -g: only the sidecars say which range the images in place were mapped with";
        return Request::usage_error;
    }
    // By now there is at least one transfer, and every combination refused above is ruled out, so
    // what follows can rely on that without testing again.
    return Request::convert;
}
