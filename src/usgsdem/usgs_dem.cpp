// A USGS ASCII DEM read from its bytes: the A record's fixed fields, the
// profiles block by block, the grid laid out from the corners and filled
// from the profiles.
#include "usgsdem/usgs_dem.h"
#include "platform/failure.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <string>
#include <type_traits>

namespace usgsdem {

namespace {

constexpr std::size_t block_size = 1024;
constexpr std::size_t old_header_size = 864; // the fields every A record has
constexpr std::size_t profile_header_size = 144;
constexpr std::size_t first_block_values = 146; // after the profile's header
constexpr std::size_t later_block_values = 170;

bool blank(std::string_view s)
{
    return s.find_first_not_of(' ') == std::string_view::npos;
}

std::string_view trimmed(std::string_view s)
{
    const std::size_t first = s.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The field of `record` at [at, at + width), cut where the record ends (a
// line trimmed of its blanks, a short header): what is missing is blank.
std::string_view field(std::string_view record, std::size_t at, std::size_t width)
{
    if (at >= record.size())
        return {};
    return record.substr(at, std::min(width, record.size() - at));
}

// A Fortran integer field: blanks around the number ignored, all blanks 0.
bool integer_field(std::string_view f, long long& value)
{
    f = trimmed(f);
    value = 0;
    if (f.empty())
        return true;
    if (f.front() == '+') {
        f.remove_prefix(1);
        if (f.empty() || f.front() == '+' || f.front() == '-')
            return false;
    }
    const auto [end, error] = std::from_chars(f.data(), f.data() + f.size(), value);
    return error == std::errc() && end == f.data() + f.size();
}

// A Fortran real field: `4.407205859375000D+05`, `0.300000E+01`, `3.0D+001`,
// `1.5e-3`, `0.0`, `12`, or the exponent's sign alone (`1.5-3`); blanks
// around it ignored, all blanks 0.
bool real_field(std::string_view f, double& value)
{
    f = trimmed(f);
    value = 0;
    if (f.empty())
        return true;
    char text[64];
    std::size_t n = 0;
    bool exponent = false, digits = false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        char c = f[i];
        if (n + 2 >= sizeof text)
            return false;
        if (c == 'D' || c == 'd' || c == 'E' || c == 'e') {
            if (exponent || !digits)
                return false;
            exponent = true;
            c = 'e';
        } else if (c == '+' || c == '-') {
            if (i == 0) {
                if (c == '+')
                    continue;
            } else if (!exponent && digits) {
                text[n++] = 'e'; // the exponent's letter left out
                exponent = true;
            } else if (n == 0 || text[n - 1] != 'e') {
                return false;
            }
        } else if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c != '.') {
            return false;
        }
        text[n++] = c;
    }
    const auto [end, error] = std::from_chars(text, text + n, value);
    return error == std::errc() && end == text + n && std::isfinite(value);
}

std::string quoted(std::string_view s)
{
    std::string q = "'";
    for (char c : s)
        q += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return q + "'";
}

std::string shown(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// The A record's fields the reader uses.
struct Header {
    int system = 0, zone = 0, unit = 0, elevation_unit = 0;
    double corners[8] = {}; // x, y of the south-west, north-west, north-east and south-east corners
    double spacing_x = 0, spacing_y = 0, spacing_z = 0;
    long long profiles = 0;
    int datum = nad27, vertical_datum = 0;
};

// Reads `header`'s fields from the A record `a`; false with the reason. A
// record that was a line (`line`) may have lost its trailing blanks: an old
// one then ends inside its last field, the count of profiles (bytes
// 859-864), whose blanks are put back, as for the records after it.
bool read_header(std::string_view a, bool line, Header& h, std::string& why)
{
    std::string padded;
    if (line && a.size() > old_header_size - 6 && a.size() < old_header_size) {
        padded.assign(a);
        padded.resize(old_header_size, ' ');
        a = padded;
    }
    if (a.size() < old_header_size) {
        why = "the header ends after " + std::to_string(a.size()) + " bytes, before its " +
              std::to_string(old_header_size);
        return false;
    }
    for (char c : a.substr(0, old_header_size))
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            why = "the header holds a control character, not text";
            return false;
        }
    // Where a field is, 1-based as the format's columns count.
    auto named = [&](const char* name, std::size_t at, std::size_t width) {
        return std::string("the header's ") + name + " (bytes " + std::to_string(at + 1) + "-" +
               std::to_string(at + width) + ") ";
    };
    auto integer = [&](const char* name, std::size_t at, std::size_t width, long long& v) {
        if (integer_field(field(a, at, width), v))
            return true;
        why = named(name, at, width) + "is not a number: " + quoted(field(a, at, width));
        return false;
    };
    auto real = [&](const char* name, std::size_t at, std::size_t width, double& v) {
        if (real_field(field(a, at, width), v))
            return true;
        why = named(name, at, width) + "is not a number: " + quoted(field(a, at, width));
        return false;
    };
    long long system, zone, unit, elevation_unit;
    if (!integer("planimetric system", 156, 6, system) || !integer("zone", 162, 6, zone) ||
        !integer("horizontal unit", 528, 6, unit) || !integer("elevation unit", 534, 6, elevation_unit))
        return false;
    if (system < 0 || system > 20) {
        why = "planimetric system " + std::to_string(system) + " is not one the format defines (0 to 20)";
        return false;
    }
    if (zone < -9999 || zone > 9999) {
        why = "zone " + std::to_string(zone) + " is not one any system has";
        return false;
    }
    if (unit < radians || unit > arc_seconds) {
        why = "horizontal unit code " + std::to_string(unit) +
              " is not radians (0), feet (1), metres (2) or arc-seconds (3)";
        return false;
    }
    if (elevation_unit != 1 && elevation_unit != 2) {
        why = "elevation unit code " + std::to_string(elevation_unit) + " is neither feet (1) nor metres (2)";
        return false;
    }
    h.system = static_cast<int>(system);
    h.zone = static_cast<int>(zone);
    h.unit = static_cast<int>(unit);
    h.elevation_unit = static_cast<int>(elevation_unit);
    static const char* const corner_names[8] = {"south-west x", "south-west y", "north-west x", "north-west y",
                                                "north-east x", "north-east y", "south-east x", "south-east y"};
    for (std::size_t i = 0; i < 8; ++i)
        if (!real(corner_names[i], 546 + 24 * i, 24, h.corners[i]))
            return false;
    if (!real("x resolution", 816, 12, h.spacing_x) || !real("y resolution", 828, 12, h.spacing_y) ||
        !real("z resolution", 840, 12, h.spacing_z))
        return false;
    const double* spacing[3] = {&h.spacing_x, &h.spacing_y, &h.spacing_z};
    for (std::size_t i = 0; i < 3; ++i)
        if (!(*spacing[i] > 0)) {
            why = std::string("the ") + "xyz"[i] + " resolution " + quoted(trimmed(field(a, 816 + 12 * i, 12))) +
                  " is not a positive number";
            return false;
        }
    if (!integer("number of profiles", 858, 6, h.profiles))
        return false;
    if (h.profiles < 1) {
        why = "the header says " + std::to_string(h.profiles) + " profiles";
        return false;
    }
    // The datums, in the fields a 1024-byte record adds; a shorter record
    // (old, or a variant's) may hold something else there, which says none.
    long long vertical = 0, datum = 0;
    const bool full = a.size() >= block_size;
    if (!integer_field(field(a, 888, 2), vertical) || !integer_field(field(a, 890, 2), datum)) {
        if (full)
            return integer("vertical datum", 888, 2, vertical) && integer("horizontal datum", 890, 2, datum);
        vertical = datum = 0;
    }
    h.vertical_datum = static_cast<int>(vertical);
    h.datum = datum == 0 ? nad27 : static_cast<int>(datum);
    return true;
}

// The start of a profile (B record): row and column numbers, its count of
// values, 1 column, then its first post's x and y and the elevation of its
// local datum.
struct ProfileStart {
    long long row = 0, column = 0, count = 0, width = 0;
    double x = 0, y = 0, datum = 0;
};

bool read_profile_start(std::string_view b, ProfileStart& p, std::string& why)
{
    static const char* const names[4] = {"row number", "column number", "number of values", "number of columns"};
    long long* ints[4] = {&p.row, &p.column, &p.count, &p.width};
    for (std::size_t i = 0; i < 4; ++i)
        if (!integer_field(field(b, 6 * i, 6), *ints[i])) {
            why = std::string("its ") + names[i] + " " + quoted(field(b, 6 * i, 6)) + " is not a number";
            return false;
        }
    if (p.width != 1) {
        why = "it says " + std::to_string(p.width) + " columns, not 1";
        return false;
    }
    if (p.count < 1) {
        why = "it says " + std::to_string(p.count) + " values";
        return false;
    }
    static const char* const reals[3] = {"x", "y", "elevation of the local datum"};
    double* values[3] = {&p.x, &p.y, &p.datum};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string_view f = field(b, 24 + 24 * i, 24);
        if (!real_field(f, *values[i]) || (i < 2 && blank(f))) {
            why = std::string("its ") + reals[i] + " " + quoted(f) + " is not a number";
            return false;
        }
    }
    return true;
}

bool looks_like_profile_start(std::string_view b)
{
    ProfileStart p;
    std::string why;
    return b.size() >= profile_header_size && read_profile_start(b.substr(0, profile_header_size), p, why);
}

// The A record and where the records after it begin: the first line, where
// the file has line ends; else the bytes before the first profile, which
// begins at byte 864 at the earliest and 1024 at the latest.
struct Split {
    std::string_view header;
    std::size_t rest = 0;
    bool line = false; // the header is the file's first line
};

Split split_header(std::string_view bytes)
{
    Split s;
    const std::size_t line_end = bytes.find('\n');
    if (line_end != std::string_view::npos && line_end <= block_size + 1) {
        s.header = bytes.substr(0, line_end);
        if (!s.header.empty() && s.header.back() == '\r')
            s.header.remove_suffix(1);
        s.rest = line_end + 1;
        s.line = true;
        return s;
    }
    for (std::size_t p = old_header_size; p < block_size && p + profile_header_size <= bytes.size(); ++p)
        if (looks_like_profile_start(bytes.substr(p, profile_header_size))) {
            s.header = bytes.substr(0, p);
            s.rest = p;
            return s;
        }
    s.header = bytes.substr(0, std::min(block_size, bytes.size()));
    s.rest = s.header.size();
    return s;
}

// The records after the A record, a 1024-byte block at a time, whatever
// ends them: nothing, LF, CRLF, or a line end where the trailing blanks were
// trimmed (the block padded back with blanks).
class Blocks {
public:
    Blocks(std::string_view bytes, std::size_t from) : bytes(bytes), at(from) {}

    // The next block, false at the end of the file.
    bool next()
    {
        start = at;
        // The bytes up to the first line end within a block's length.
        const std::size_t window = std::min(block_size, bytes.size() - std::min(at, bytes.size()));
        const char* from = bytes.data() + at;
        const char* end = from + window;
        for (char line_end : {'\n', '\r'})
            if (const void* found = std::memchr(from, line_end, static_cast<std::size_t>(end - from)))
                end = static_cast<const char*>(found);
        const std::size_t taken = static_cast<std::size_t>(end - from);
        std::memcpy(block, from, taken);
        at += taken;
        const bool line_ended = taken < window;
        if (line_ended)
            skip_line_end();
        if (taken == block_size && at < bytes.size() && (bytes[at] == '\n' || bytes[at] == '\r'))
            skip_line_end();
        std::fill(block + taken, block + block_size, ' ');
        return taken > 0 || line_ended;
    }

    std::string_view view() const { return {block, block_size}; }
    std::size_t offset() const { return start; } // of the block's first byte in the file

private:
    void skip_line_end()
    {
        if (bytes[at] == '\r')
            ++at;
        if (at < bytes.size() && bytes[at] == '\n')
            ++at;
    }

    std::string_view bytes;
    std::size_t at, start = 0;
    char block[block_size];
};

// The usual value field read directly: blanks, an optional '-', digits,
// blanks. False for anything else, which integer_field() then judges.
inline bool plain_integer(std::string_view f, long long& value)
{
    std::size_t i = 0, digits = 0;
    const std::size_t n = f.size();
    while (i < n && f[i] == ' ')
        ++i;
    const bool negative = i < n && f[i] == '-';
    i += negative;
    long long v = 0;
    for (; i < n && f[i] >= '0' && f[i] <= '9'; ++i, ++digits)
        v = v * 10 + (f[i] - '0');
    while (i < n && f[i] == ' ')
        ++i;
    if (digits == 0 || i != n)
        return false;
    value = negative ? -v : v;
    return true;
}

// Whether a block holds nothing but integer fields: values a profile holds
// past those it declares.
bool value_block(std::string_view b)
{
    long long v;
    for (std::size_t i = 0; i + 6 <= b.size(); i += 6)
        if (!integer_field(b.substr(i, 6), v))
            return false;
    return true;
}

struct Profile {
    double x = 0, y = 0, datum = 0;
    std::vector<std::int32_t> values;
};

[[noreturn]] void refuse(const std::string& why)
{
    throw Failure(why);
}

std::vector<Profile> read_profiles(std::string_view bytes, std::size_t from, long long declared)
{
    std::vector<Profile> profiles;
    Blocks blocks(bytes, from);
    auto holds = [&] {
        return "the header says " + std::to_string(declared) + " profiles, the file holds " +
               std::to_string(profiles.size());
    };
    for (long long k = 1; k <= declared; ++k) {
        const std::string name = "profile " + std::to_string(k);
        if (!blocks.next())
            refuse(holds());
        while (!looks_like_profile_start(blocks.view())) {
            ProfileStart p;
            std::string why;
            read_profile_start(blocks.view().substr(0, profile_header_size), p, why);
            if (k == 1 || !value_block(blocks.view()))
                refuse(name + " (byte " + std::to_string(blocks.offset() + 1) + "): " + why);
            if (!blocks.next())
                refuse(holds());
        }
        ProfileStart start;
        std::string why;
        read_profile_start(blocks.view().substr(0, profile_header_size), start, why);
        Profile p;
        p.x = start.x;
        p.y = start.y;
        p.datum = start.datum;
        const std::string ends = name + " ends before its " + std::to_string(start.count) + " values";
        std::size_t at = profile_header_size, in_block = first_block_values;
        // Values are kept as the bytes hold them, so a count no bytes back
        // fails at the file's end before it is filled: room is made for no
        // more than the bytes left could hold.
        p.values.reserve(static_cast<std::size_t>(
            std::min<long long>(start.count, static_cast<long long>((bytes.size() - std::min(bytes.size(), blocks.offset())) / 6 + 1))));
        for (long long i = 0; i < start.count; ++i) {
            if (in_block == 0) {
                if (!blocks.next())
                    refuse(ends);
                at = 0;
                in_block = later_block_values;
            }
            const std::string_view f = blocks.view().substr(at, 6);
            long long v;
            if (!plain_integer(f, v)) {
                if (blank(f))
                    refuse(ends);
                if (!integer_field(f, v))
                    refuse(name + ": value " + std::to_string(i + 1) + " " + quoted(f) + " is not a number");
            }
            if (v < -99999 || v > 999999)
                refuse(name + ": value " + std::to_string(i + 1) + " " + quoted(f) + " is not a number");
            p.values.push_back(static_cast<std::int32_t>(v));
            at += 6;
            --in_block;
        }
        profiles.push_back(std::move(p));
    }
    return profiles;
}

} // namespace

std::array<double, 6> Place::transform() const
{
    const double f = unit == arc_seconds ? 1.0 / 3600 : unit == radians ? 180 / 3.14159265358979323846 : 1.0;
    return {(west - spacing_x / 2) * f, spacing_x * f, 0, (north + spacing_y / 2) * f, 0, -spacing_y * f};
}

bool looks_like_usgs_dem(std::string_view bytes)
{
    Header h;
    std::string why;
    const Split split = split_header(bytes);
    return read_header(split.header, split.line, h, why);
}

namespace {

// The rows and the north-west post, laid from the A record's corners and
// the first profile's post.
struct Layout {
    std::size_t rows = 0;
    long long north_index = 0; // the north row's place on the first profile's lattice
    double north = 0, west = 0;
};

Layout lay_out(const Header& h, double x0, double y0)
{
    // The rows: the corners' north and south edges, outward to the nearest
    // posts on the first profile's lattice (a hair's tolerance for corners
    // written on a post).
    const double dy = h.spacing_y;
    double north_y = h.corners[1], south_y = h.corners[1], west_x = h.corners[0];
    for (std::size_t i = 0; i < 4; ++i) {
        north_y = std::max(north_y, h.corners[2 * i + 1]);
        south_y = std::min(south_y, h.corners[2 * i + 1]);
        west_x = std::min(west_x, h.corners[2 * i]);
    }
    const double top = std::ceil((north_y - y0) / dy - 1e-6), bottom = std::floor((south_y - y0) / dy + 1e-6);
    const double span = top - bottom + 1;
    if (!(std::fabs(top) < 1e9 && std::fabs(bottom) < 1e9 && span >= 1))
        refuse("the corners (y " + shown(south_y) + " to " + shown(north_y) +
               ") lie more than a billion posts from the profiles'");
    Layout l;
    l.rows = static_cast<std::size_t>(span);
    l.north_index = static_cast<long long>(top);
    l.north = y0 + top * dy;
    // West: a ground system's first profile; geographic coordinates' west
    // corner, on the first profile's lattice (some 1-degree files give
    // every profile the same x).
    const double dx = h.spacing_x;
    const double west_steps = std::floor((west_x - x0) / dx + 1e-6);
    l.west = h.system == geographic && std::fabs(west_steps) < 1e9 ? x0 + west_steps * dx : x0;
    return l;
}

Place place_of(const Header& h, const Layout& l)
{
    Place place;
    place.system = h.system;
    place.zone = h.zone;
    place.unit = h.unit;
    place.datum = h.datum;
    place.vertical_datum = h.vertical_datum;
    place.spacing_x = h.spacing_x;
    place.spacing_y = h.spacing_y;
    place.north = l.north;
    place.west = l.west;
    return place;
}

// The A record's fields, or the reason it is refused.
Header header_of(const Split& split)
{
    Header h;
    std::string why;
    if (!read_header(split.header, split.line, h, why))
        refuse(why);
    return h;
}

// The heights laid into rows north first, each post settled as it is
// written: voids (-32767, posts no profile covers, samples below -1000)
// are the grid's own.
template <class Height>
std::shared_ptr<const void> fill(HeightGrid& grid, const std::vector<Profile>& profiles, const Header& h,
                                 const Layout& l, Height none)
{
    auto heights = std::make_shared<std::vector<Height>>(grid.rows * grid.columns, none);
    Height* posts = heights->data();
    const double y0 = profiles.front().y, dy = h.spacing_y;
    for (std::size_t j = 0; j < profiles.size(); ++j) {
        const Profile& p = profiles[j];
        const double first = std::round((p.y - y0) / dy); // the lattice row of the first value
        if (!(std::fabs(first) < 1e12))
            continue;
        const long long first_row = static_cast<long long>(first);
        for (std::size_t k = 0; k < p.values.size(); ++k) {
            const long long row = l.north_index - (first_row + static_cast<long long>(k));
            if (row < 0 || row >= static_cast<long long>(grid.rows) || p.values[k] == void_height)
                continue;
            Height& post = posts[static_cast<std::size_t>(row) * grid.columns + j];
            if constexpr (std::is_same_v<Height, float>)
                post = settled(static_cast<float>(p.values[k] * h.spacing_z + p.datum));
            else
                post = settled(static_cast<std::int16_t>(p.values[k] + static_cast<long long>(p.datum)));
        }
    }
    grid.row_starts.resize(grid.rows);
    for (std::size_t k = 0; k < grid.rows; ++k)
        grid.row_starts[k] = posts + k * grid.columns;
    return heights;
}

} // namespace

Dem read_usgs_dem(std::string_view bytes)
{
    const Split split = split_header(bytes);
    const Header h = header_of(split);
    const std::vector<Profile> profiles = read_profiles(bytes, split.rest, h.profiles);
    const Layout l = lay_out(h, profiles.front().x, profiles.front().y);

    Dem dem;
    HeightGrid& g = dem.grid;
    g.feet = h.elevation_unit == 1;
    std::size_t values = 0;
    for (const Profile& p : profiles)
        values += p.values.size();
    g.rows = l.rows;
    g.columns = profiles.size();
    // Posts no profile covers are void; a grid far larger than the profiles
    // can fill is a damaged header, not a quadrangle's collar.
    const std::size_t fillable = 65536 + 16 * values;
    if (g.rows > fillable / g.columns)
        refuse("the corners span " + std::to_string(g.rows) + " rows of " + std::to_string(g.columns) +
               " profiles, more posts than their " + std::to_string(values) + " values can fill");
    dem.place = place_of(h, l);

    // 16-bit where every height is a whole number that fits.
    bool whole = h.spacing_z == 1;
    for (const Profile& p : profiles) {
        if (!whole)
            break;
        whole = p.datum == std::floor(p.datum) && std::fabs(p.datum) < 100000;
        for (std::int32_t v : p.values) {
            if (!whole || v == void_height)
                continue;
            const double height = v + p.datum;
            whole = height >= -32768 && height <= 32767 && height != void_height;
        }
    }
    g.floats = !whole;
    dem.heights =
        g.floats ? fill<float>(g, profiles, h, l, void_float) : fill<std::int16_t>(g, profiles, h, l, void_int16);
    return dem;
}

Outline read_usgs_dem_frame(std::string_view bytes)
{
    const Split split = split_header(bytes);
    const Header h = header_of(split);
    std::string why;
    // The first profile's start, as read_profiles() takes it.
    Blocks blocks(bytes, split.rest);
    ProfileStart first;
    if (!blocks.next())
        refuse("the header says " + std::to_string(h.profiles) + " profiles, the file holds 0");
    if (!read_profile_start(blocks.view().substr(0, profile_header_size), first, why))
        refuse("profile 1 (byte " + std::to_string(blocks.offset() + 1) + "): " + why);
    const Layout l = lay_out(h, first.x, first.y);
    Outline o;
    o.rows = l.rows;
    o.columns = static_cast<std::size_t>(h.profiles);
    o.feet = h.elevation_unit == 1;
    o.floats = h.spacing_z != 1;
    o.place = place_of(h, l);
    return o;
}

} // namespace usgsdem
