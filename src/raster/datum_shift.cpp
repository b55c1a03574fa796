// The NADCON grids in CTable2 layout.
#include "raster/datum_shift.h"
#include "platform/file_names.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sstream>

namespace {

// Builds the value from the highest byte down, so the result does not depend on the machine's own
// byte order. The caller makes sure that eight bytes exist from `at`, since the indexing is
// unchecked.
double little_double(const std::string& b, std::size_t at)
{
    std::uint64_t v = 0;
    for (int k = 7; k >= 0; --k)
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(k)]);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

std::int32_t little_int(const std::string& b, std::size_t at)
{
    std::uint32_t v = 0;
    // The cast to unsigned char matters: a negative char would be sign-extended and overwrite the
    // bytes already gathered. Bytes 02 01 00 00 give 258.
    for (int k = 3; k >= 0; --k)
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(k)]);
    return static_cast<std::int32_t>(v);
}

constexpr double degrees_per_radian = 180 / std::numbers::pi;

} // namespace

ShiftGrid::ShiftGrid(const std::string& name, const std::string& bytes, std::string& why) : name_(name)
{
    why.clear();
    // The length is tested first, so that the header reads below, up to byte 135, stay inside the
    // buffer.
    if (bytes.size() < 160 || bytes.compare(0, 11, "CTABLE V2.0") != 0) {
        why = name + " is not a CTable2 grid";
        return;
    }
    west = little_double(bytes, 96) * degrees_per_radian;
    south = little_double(bytes, 104) * degrees_per_radian;
    width = little_double(bytes, 112) * degrees_per_radian;
    height = little_double(bytes, 120) * degrees_per_radian;
    columns = little_int(bytes, 128);
    rows = little_int(bytes, 132);
    // Interpolation needs two nodes each way, and !(width > 0) refuses NaN as well as zero. Each
    // node takes 8 bytes: a 3 x 2 grid must be 160 + 48 = 208 bytes long.
    if (columns < 2 || rows < 2 || !(width > 0) || !(height > 0) ||
        bytes.size() != 160 + 8 * static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows)) {
        why = name + ": its size is not the grid's its header gives";
        // Zero columns is the mark of an unusable grid that covers and inverse test for.
        columns = rows = 0;
        return;
    }
    shifts.resize(2 * static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows));
    for (std::size_t k = 0; k < shifts.size(); ++k) {
        const auto bits = static_cast<std::uint32_t>(little_int(bytes, 160 + 4 * k));
        std::memcpy(&shifts[k], &bits, 4);
    }
}

// The edges count as inside, and a NaN position fails the comparisons.
bool ShiftGrid::covers(double latitude, double longitude) const
{
    const double x = (longitude - west) / width, y = (latitude - south) / height;
    return columns > 0 && x >= 0 && y >= 0 && x <= columns - 1 && y <= rows - 1;
}

void ShiftGrid::shifts_at(double latitude, double longitude, double& east_west, double& north_south) const
{
    const double x = (longitude - west) / width, y = (latitude - south) / height;
    // On the east or north edge the last cell is used with a weight of 1: with 5 columns, x = 4
    // gives j = 3 and u = 1, so no node past the end is read.
    const int j = std::min(static_cast<int>(x), columns - 2), i = std::min(static_cast<int>(y), rows - 2);
    const double u = x - j, v = y - i;
    auto node = [&](int row, int column, int k) {
        return static_cast<double>(shifts[2 * (static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) +
                                               static_cast<std::size_t>(column)) +
                                          static_cast<std::size_t>(k)]);
    };
    for (int k = 0; k < 2; ++k) {
        // The four weights sum to 1: u = 0.25 and v = 0.5 give 0.375, 0.125, 0.375 and 0.125.
        const double s = (1 - u) * (1 - v) * node(i, j, k) + u * (1 - v) * node(i, j + 1, k) +
                         (1 - u) * v * node(i + 1, j, k) + u * v * node(i + 1, j + 1, k);
        (k == 0 ? east_west : north_south) = s * degrees_per_radian;
    }
}

bool ShiftGrid::forward(double& latitude, double& longitude) const
{
    if (!covers(latitude, longitude))
        return false;
    double east_west, north_south;
    shifts_at(latitude, longitude, east_west, north_south);
    // The stored shift is positive west while longitude grows eastwards, hence the subtraction.
    longitude -= east_west;
    latitude += north_south;
    return true;
}

bool ShiftGrid::inverse(double& latitude, double& longitude) const
{
    if (columns == 0)
        return false;
    // The NAD27 position whose forward shift lands on this one, by
    // iteration. An iterate may stand beyond the grid's edge (a NAD83
    // position whose NAD27 one lies just inside the grid lies just outside
    // it): there the shifts of the nearest edge are taken; the answer must
    // lie inside.
    const double target_latitude = latitude, target_longitude = longitude;
    const double north = south + height * (rows - 1), east = west + width * (columns - 1);
    double lat = latitude, lon = longitude;
    for (int step = 0; step < 20; ++step) {
        double east_west, north_south;
        // Only the lookup is clamped; the iterate itself may stay outside.
        shifts_at(std::clamp(lat, south, north), std::clamp(lon, west, east), east_west, north_south);
        // What is left between the target and the iterate's forward shift is added to the iterate.
        // With a constant shift of 0.001 west and a target of -100, the first step gives -99.999
        // and the second finds nothing left.
        const double d_lat = target_latitude - (lat + north_south), d_lon = target_longitude - (lon - east_west);
        lat += d_lat;
        lon += d_lon;
        if (std::abs(d_lat) < 1e-12 && std::abs(d_lon) < 1e-12)
            break;
    }
    if (!covers(lat, lon))
        return false;
    latitude = lat;
    longitude = lon;
    return true;
}

// Only the first call's `folder` counts. Its outcome, failure included, is kept for the whole run,
// and call_once makes other threads wait for it.
const std::vector<ShiftGrid>& nad27_grids(const std::string& folder, std::string& why)
{
    static std::once_flag once;
    static std::vector<ShiftGrid> grids;
    static std::string problem;
    std::call_once(once, [&] {
        for (const char* name : {"conus", "alaska"}) {
            const std::string path = name_of(path_of(folder) / name);
            std::ifstream in(path_of(path), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            // An empty file gets past this test and is refused by the constructor's length check.
            if (!in) {
                problem = "the NAD27 datum-shift grid " + path + " cannot be read";
                grids.clear();
                return;
            }
            std::string bad;
            grids.emplace_back(name, bytes.str(), bad);
            if (!bad.empty()) {
                problem = bad;
                // One bad grid drops both, so a caller gets the full set or none.
                grids.clear();
                return;
            }
        }
    });
    why = problem;
    return grids;
}
