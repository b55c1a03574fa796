// The tests' USGS ASCII DEM forge and reference reader. The reader is kept
// plain: the file cut into 1024-character records first, then each field
// read from its columns with strtod and strtol.
#include "usgsdem_reference.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace usgsdem_forge {

namespace {

// Lays a Dem out as fixed-column text and, separately, decodes such text into a Reading. Decoding
// splits off the A record, checks its fields, cuts the remainder into records and gathers the
// declared profiles' integers; only then is the grid sized and filled, since its rows are counted
// from the first profile's y. The two halves share no helper or state, so a column offset that
// changes in one has to change in the other.
std::string right(const std::string& text, std::size_t width)
{
    // Text wider than the field comes back whole, which would shift the fields after it, so
    // callers keep to values that fit.
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string integer(long long v, std::size_t width = 6)
{
    return right(std::to_string(v), width);
}

// A real as a Fortran program writes it, with `decimals` digits after the
// point, in `width` columns.
std::string real(double v, const Dem& dem, int decimals, std::size_t width)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*E", decimals, v);
    std::string s = text;
    const std::size_t e = s.find('E');
    // Skips the E and the sign, which is put back below: with 6 decimals 30 is printed as
    // 3.000000E+01 and leaves as 3.000000D+01.
    std::string exponent = s.substr(e + 2); // digits
    while (static_cast<int>(exponent.size()) < dem.exponent_digits)
        exponent = "0" + exponent;
    s = s.substr(0, e) + dem.exponent + s[e + 1] + exponent;
    return right(s, width);
}

void put(std::string& record, std::size_t at, const std::string& text)
{
    // Overwrites as many characters as the text has, so the record keeps its length as long as the
    // text ends inside it.
    record.replace(at, text.size(), text);
}

} // namespace

std::string write(const Dem& dem)
{
    // One decimal fewer makes room for the third exponent digit, so the width stays the same.
    const int decimals = dem.exponent_digits == 3 ? 14 : 15;
    std::string a(1024, ' ');
    put(a, 0, "FORGED TEST QUADRANGLE");
    put(a, 144, integer(1) + integer(1) + integer(dem.system) + integer(dem.zone));
    for (int i = 0; i < 15; ++i)
        put(a, 168 + 24 * i, right("0.0", 24));
    put(a, 528, integer(dem.unit) + integer(dem.elevation_unit) + integer(4));
    for (std::size_t i = 0; i < 8; ++i)
        put(a, 546 + 24 * i, real(dem.corners[i], dem, decimals, 24));
    put(a, 738, real(0, dem, decimals, 24) + real(0, dem, decimals, 24) + right("0.0", 24) + integer(0));
    // A positive spacing fills its 12 columns exactly: 1 digit, the point, 6 decimals and D+01, or
    // 5 decimals and D+001.
    const int short_decimals = dem.exponent_digits == 3 ? 5 : 6;
    put(a, 816, real(dem.spacing_x, dem, short_decimals, 12) + real(dem.spacing_y, dem, short_decimals, 12) +
                    real(dem.spacing_z, dem, short_decimals, 12));
    const int declared = dem.declared_profiles < 0 ? static_cast<int>(dem.profiles.size()) : dem.declared_profiles;
    put(a, 852, integer(1) + integer(declared));
    // A 0 leaves the columns blank instead of writing a 0.
    if (dem.vertical_datum)
        put(a, 888, integer(dem.vertical_datum, 2));
    if (dem.datum)
        put(a, 890, integer(dem.datum, 2));
    // Cut only once all fields are in place: 864 ends right after the count of profiles and drops
    // both datum fields, while 893 keeps them.
    std::string out = a.substr(0, dem.header_size);
    for (std::size_t j = 0; j < dem.profiles.size(); ++j) {
        const Profile& p = dem.profiles[j];
        // Four integers and five reals take 144 columns. The count is that of `values` alone, so
        // `extra` goes out undeclared.
        std::string b = integer(1) + integer(static_cast<long long>(j) + 1) +
                        integer(static_cast<long long>(p.values.size())) + integer(1) +
                        real(p.x, dem, decimals, 24) + real(p.y, dem, decimals, 24) + real(p.datum, dem, decimals, 24) +
                        real(0, dem, decimals, 24) + real(0, dem, decimals, 24);
        // After the 144 columns, 146 values of 6 end at column 1020; a later block holds 170,
        // which also end at 1020. The last 4 columns stay blank.
        std::size_t in_block = 146;
        std::vector<int> written = p.values;
        written.insert(written.end(), p.extra.begin(), p.extra.end());
        for (int v : written) {
            // Tested before a value is written, so a profile of exactly 146 values gets no empty
            // second block.
            if (in_block == 0) {
                b.resize((b.size() + 1023) / 1024 * 1024, ' ');
                in_block = 170;
            }
            b += integer(v);
            --in_block;
        }
        b.resize((b.size() + 1023) / 1024 * 1024, ' ');
        out += b;
    }
    return out;
}

Dem regular(const std::vector<std::vector<int>>& rows_north_first, double west, double south, double spacing)
{
    Dem dem;
    // Needs at least one row and one column; the rows are taken to be equally long.
    const std::size_t rows = rows_north_first.size(), columns = rows_north_first.front().size();
    dem.spacing_x = dem.spacing_y = spacing;
    const double east = west + spacing * static_cast<double>(columns - 1);
    const double north = south + spacing * static_cast<double>(rows - 1);
    dem.corners = {west, south, west, north, east, north, east, south};
    for (std::size_t j = 0; j < columns; ++j) {
        Profile p;
        p.x = west + spacing * static_cast<double>(j);
        p.y = south;
        // The test comes before the decrement, so the unsigned index stops after 0: three rows are
        // visited as 2, 1, 0, from south to north.
        for (std::size_t i = rows; i-- > 0;)
            p.values.push_back(rows_north_first[i][j]);
        dem.profiles.push_back(p);
    }
    return dem;
}

std::string relaid(const std::string& blocks, const std::string& line_end, bool trim, bool cut)
{
    std::string out;
    // Pieces are counted from the first byte, so a header of another length has to be split off by
    // the caller, as the old-header test does.
    for (std::size_t at = 0; at < blocks.size(); at += 1024) {
        std::string block = blocks.substr(at, 1024);
        const bool last = at + 1024 >= blocks.size();
        // For an all-blank block the search gives npos, and npos + 1 wraps to 0, so the whole
        // block is erased and leaves an empty line.
        if (trim || (last && cut))
            block.erase(block.find_last_not_of(' ') + 1);
        out += block;
        if (!(last && cut))
            out += line_end;
    }
    return out;
}

} // namespace usgsdem_forge

namespace usgsdem_reference {

namespace {

std::string column(const std::string& record, std::size_t at, std::size_t width)
{
    // substr throws when it starts past the end, so a field beyond a short record is made empty
    // here and reads as blank.
    std::string f = at < record.size() ? record.substr(at, width) : std::string();
    const std::size_t first = f.find_first_not_of(' ');
    if (first == std::string::npos)
        return "";
    return f.substr(first, f.find_last_not_of(' ') - first + 1);
}

// Fortran's reading of an I field: all blanks is 0.
bool whole(const std::string& record, std::size_t at, std::size_t width, long& v)
{
    const std::string f = column(record, at, width);
    if (f.empty()) {
        v = 0;
        return true;
    }
    // A sign, then digits alone.
    const std::size_t digits = f[0] == '+' || f[0] == '-' ? 1 : 0;
    // A lone sign is refused, and so is a blank between digits, since only the outer blanks were
    // trimmed.
    if (f.size() == digits || f.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    // The fields read here are 2 or 6 columns wide, so the value cannot overflow a long.
    v = std::strtol(f.c_str(), nullptr, 10);
    return true;
}

// Of a D, E or F field: the D exponent read as E; a sign with no letter
// before it starts the exponent.
bool decimal(const std::string& record, std::size_t at, std::size_t width, double& v)
{
    std::string f = column(record, at, width);
    if (f.empty()) {
        v = 0;
        return true;
    }
    // Starts at 1 because a sign in front belongs to the number itself. In 1.5+3 the plus follows
    // a 5, so an E goes in and strtod sees 1.5E+3.
    for (std::size_t i = 1; i < f.size(); ++i) {
        if (f[i] == 'D' || f[i] == 'd')
            f[i] = 'E';
        if ((f[i] == '+' || f[i] == '-') && f[i - 1] != 'E' && f[i - 1] != 'e')
            f.insert(i++, 1, 'E');
    }
    // strtod alone would also take inf, nan and hexadecimal; the permitted characters shut those
    // out, along with inner blanks.
    if (f.find_first_of("0123456789") == std::string::npos || f.find_first_not_of("0123456789.+-Ee") != std::string::npos)
        return false;
    // A value too small for a double is refused (one that becomes
    // subnormal is not).
    char* end = nullptr;
    // strtod does not clear errno, so an ERANGE left from an earlier call would make a plain 0
    // look like an underflow.
    errno = 0;
    v = std::strtod(f.c_str(), &end);
    return *end == '\0' && std::isfinite(v) && !(errno == ERANGE && v == 0);
}

// The records after the A record: each line (or the whole rest, if it has
// no line ends) cut into 1024-character pieces, each padded with blanks.
std::vector<std::string> records(const std::string& rest)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < rest.size()) {
        std::size_t end = rest.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = rest.size();
        std::string line = rest.substr(at, end - at);
        at = end;
        // A CR and the LF after it are taken together, so CRLF ends one line, not two.
        if (at < rest.size() && rest[at] == '\r')
            ++at;
        if (at < rest.size() && rest[at] == '\n')
            ++at;
        // The loop below adds nothing for an empty line, yet a trimmed all-blank block is still a
        // record and has to keep its place.
        if (line.empty())
            out.emplace_back(1024, ' ');
        for (std::size_t i = 0; i < line.size(); i += 1024) {
            std::string piece = line.substr(i, 1024);
            piece.resize(1024, ' ');
            out.push_back(piece);
        }
    }
    return out;
}

// A profile's start: four integers, the fourth 1, a count of at least 1, and
// an x and a y.
bool profile_start(const std::string& r, long& count, double& x, double& y, double& datum)
{
    long row, col, one;
    // A blank x or y is turned away explicitly, since decimal would read it as 0; a blank datum
    // elevation does count as 0. On failure the outputs may be partly set, so they are used only
    // after a true result.
    return whole(r, 0, 6, row) && whole(r, 6, 6, col) && whole(r, 12, 6, count) && whole(r, 18, 6, one) &&
           one == 1 && count >= 1 && !column(r, 24, 24).empty() && !column(r, 48, 24).empty() &&
           decimal(r, 24, 24, x) && decimal(r, 48, 24, y) && decimal(r, 72, 24, datum);
}

} // namespace

Reading read(const std::string& bytes)
{
    Reading out;
    // The A record: the first line, or the bytes before the first profile.
    std::string a, rest;
    const std::size_t line_end = bytes.find('\n');
    // 1025 allows a full 1024-character record followed by CRLF, whose LF is at index 1025. A
    // later LF belongs to the profiles.
    if (line_end != std::string::npos && line_end <= 1025) {
        a = bytes.substr(0, line_end);
        if (!a.empty() && a.back() == '\r')
            a.pop_back();
        rest = bytes.substr(line_end + 1);
        // The count occupies columns 858 to 863. A line ending at 858 or before holds none of it
        // and is refused below.
        if (a.size() > 858 && a.size() < 864) // an old record trimmed inside its count of profiles
            a.resize(864, ' ');
    } else {
        std::size_t start = std::min<std::size_t>(1024, bytes.size());
        // The first offset that reads as a profile start ends the header, 893 for the variant's;
        // if there is none, the header is 1024 bytes.
        for (std::size_t p = 864; p < 1024 && p + 144 <= bytes.size(); ++p) {
            long count;
            double x, y, datum;
            if (profile_start(bytes.substr(p, 144), count, x, y, datum)) {
                start = p;
                break;
            }
        }
        a = bytes.substr(0, start);
        rest = bytes.substr(start);
    }
    // Each early return leaves `ok` false, so a caller must look at `ok` before the other members.
    if (a.size() < 864)
        return out;
    // The cast matters where char is signed: bytes of 128 and up would be negative there and be
    // refused as control characters.
    for (std::size_t i = 0; i < 864; ++i)
        if (static_cast<unsigned char>(a[i]) < 32 || a[i] == 127)
            return out;
    long system, zone, unit, elevation_unit, profiles, vertical = 0, datum = 0;
    double corner[8], dx, dy, dz;
    if (!whole(a, 156, 6, system) || !whole(a, 162, 6, zone) || !whole(a, 528, 6, unit) ||
        !whole(a, 534, 6, elevation_unit) || !whole(a, 858, 6, profiles))
        return out;
    for (int i = 0; i < 8; ++i)
        if (!decimal(a, 546 + 24 * static_cast<std::size_t>(i), 24, corner[i]))
            return out;
    if (!decimal(a, 816, 12, dx) || !decimal(a, 828, 12, dy) || !decimal(a, 840, 12, dz))
        return out;
    // Columns past a short header's end read as 0. If a short header holds something else there,
    // both datums count as unset; only a full-length one is refused for it.
    if (!whole(a, 888, 2, vertical) || !whole(a, 890, 2, datum)) {
        if (a.size() >= 1024)
            return out;
        vertical = datum = 0;
    }
    // Blank fields were read as 0, so this is also where a blank spacing or elevation unit is
    // refused.
    if (system < 0 || system > 20 || zone < -9999 || zone > 9999 || unit < 0 || unit > 3 ||
        (elevation_unit != 1 && elevation_unit != 2) || profiles < 1 || !(dx > 0) || !(dy > 0) || !(dz > 0))
        return out;

    // A profile as stored: the values run south to north from y, not yet multiplied by the z
    // resolution or raised by the datum elevation.
    struct Column {
        double x, y, datum;
        std::vector<long> values;
    };
    std::vector<Column> columns;
    const std::vector<std::string> rs = records(rest);
    std::size_t next = 0;
    for (long k = 0; k < profiles; ++k) {
        Column c;
        long count = 0;
        // Blocks of integers between profiles: values past a declared count.
        while (next < rs.size() && !profile_start(rs[next], count, c.x, c.y, c.datum)) {
            // Nothing can be left over before the first profile, so an unknown record there is an
            // error.
            if (k == 0)
                return out;
            for (std::size_t i = 0; i + 6 <= 1024; i += 6) {
                long v;
                if (!whole(rs[next], i, 6, v))
                    return out;
            }
            ++next;
        }
        // Fewer profiles are held than the header declares.
        if (next == rs.size())
            return out;
        std::string fields = rs[next++].substr(144, 146 * 6);
        // A count of 400 takes 146 + 170 + 84 values, three records. An absurd count just runs out
        // of records and is refused below, with nothing allocated for it.
        while (fields.size() < static_cast<std::size_t>(count) * 6 && next < rs.size())
            fields += rs[next++].substr(0, 170 * 6);
        if (fields.size() < static_cast<std::size_t>(count) * 6)
            return out;
        for (long i = 0; i < count; ++i) {
            long v;
            // A blank would pass `whole` as 0, so a missing value is caught before it.
            if (column(fields, 6 * static_cast<std::size_t>(i), 6).empty() ||
                !whole(fields, 6 * static_cast<std::size_t>(i), 6, v))
                return out;
            c.values.push_back(v);
        }
        columns.push_back(c);
    }

    // Rows: the corners' extreme y's, out to posts of the first profile's
    // lattice; columns: the profiles; west: a ground system's first profile,
    // or the geographic corners' west out to that lattice.
    double top_y = -std::numeric_limits<double>::infinity(), bottom_y = -top_y, left_x = -top_y;
    for (int i = 0; i < 4; ++i) {
        top_y = std::max(top_y, corner[2 * i + 1]);
        bottom_y = std::min(bottom_y, corner[2 * i + 1]);
        left_x = std::min(left_x, corner[2 * i]);
    }
    const double y0 = columns[0].y, x0 = columns[0].x;
    // Steps are counted from the first profile's y. With y0 4000080, spacing 30 and corner y's
    // from 4000022 to 4000199.5, they are 4 north and -2 south, hence 7 rows. The 1e-6 stops a
    // rounding error in a corner from adding a row.
    const double n_steps = std::ceil((top_y - y0) / dy - 1e-6), s_steps = std::floor((bottom_y - y0) / dy + 1e-6);
    // Written as a negated comparison so that an infinite quotient fails too, before the
    // conversion to an unsigned size.
    if (!(std::fabs(n_steps) < 1e9) || !(std::fabs(s_steps) < 1e9) || n_steps < s_steps)
        return out;
    out.rows = static_cast<std::size_t>(n_steps - s_steps) + 1;
    out.columns = columns.size();
    std::size_t values = 0;
    for (const Column& c : columns)
        values += c.values.size();
    // Checked in doubles before the heights are allocated: 1000001 rows of 5 profiles with 28
    // values are 5000005 posts against a limit of 65984.
    if (static_cast<double>(out.rows) * static_cast<double>(out.columns) > 65536.0 + 16.0 * static_cast<double>(values))
        return out;
    out.north = y0 + n_steps * dy;
    const double w_steps = std::floor((left_x - x0) / dx + 1e-6);
    // With a first x 5 posts east of the corners' west, w_steps is -5 and the grid starts at the
    // corners. An implausible distance falls back to the first profile's x.
    out.west = system == 0 && std::fabs(w_steps) < 1e9 ? x0 + w_steps * dx : x0;
    out.spacing_x = dx;
    out.spacing_y = dy;
    out.system = static_cast<int>(system);
    out.zone = static_cast<int>(zone);
    out.unit = static_cast<int>(unit);
    out.vertical_datum = static_cast<int>(vertical);
    // An unset datum becomes 1, since the tests expect nad27 for a blank field.
    out.datum = datum == 0 ? 1 : static_cast<int>(datum);
    out.feet = elevation_unit == 1;

    out.floats = dz != 1;
    // Posts that no profile covers stay NaN, the same as voids.
    out.heights.assign(out.rows * out.columns, std::nan(""));
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const Column& c = columns[j];
        if (c.datum != std::floor(c.datum) || std::fabs(c.datum) >= 100000)
            out.floats = true;
        // A profile's offset in rows from the first one, negative when it starts further south: a
        // y of 4000020 against 4000080 gives -2, and its first value lands in row 4 + 2 = 6.
        const double first = std::round((c.y - y0) / dy);
        for (std::size_t k = 0; k < c.values.size(); ++k) {
            // The void mark is compared as stored, before scaling could change it.
            if (c.values[k] == -32767)
                continue;
            const double h = static_cast<double>(c.values[k]) * dz + c.datum;
            // A true height of -32767 would look like a void in 16 bits, so it needs floats as
            // well. This comes before the position tests, so a value that falls outside the grid
            // still decides the type.
            if (h < -32768 || h > 32767 || h == -32767)
                out.floats = true;
            if (!(std::fabs(first) < 1e12))
                continue;
            const double row = n_steps - (first + static_cast<double>(k));
            if (row >= 0 && row < static_cast<double>(out.rows))
                out.heights[static_cast<std::size_t>(row) * out.columns + j] = h;
        }
    }
    // Done last because any profile may have turned `floats` on. The tests compare exactly, so the
    // doubles are rounded to the floats that the program's grid holds.
    if (out.floats)
        for (double& h : out.heights)
            if (!std::isnan(h))
                h = static_cast<float>(h);
    out.ok = true;
    return out;
}

} // namespace usgsdem_reference
