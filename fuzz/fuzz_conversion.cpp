// libFuzzer target: a whole conversion (readers, grids, scaling, image
// writer) of one fuzzed transfer, with the console and the files in memory,
// held to the plain reference conversion; the same bytes read as a USGS
// ASCII DEM, held to the reference DEM reader; and a point of the input's first
// bytes carried through the mosaic's projection and datum shift and back.
#include "fuzz_input.h"
#include "raster/datum_shift.h"
#include "raster/transverse_mercator.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A point from 20° N to 70° N, 170° W to 60° W: through UTM on Clarke 1866
// and GRS 80 and back, and through NAD27 to NAD83 and back where the grids
// cover it, each within a millimetre.
void round_trip(const uint8_t* data, std::size_t size)
{
    if (size < 8)
        return;
    std::uint32_t a, b;
    std::memcpy(&a, data, 4);
    std::memcpy(&b, data + 4, 4);
    const double lat = 20 + 50.0 * a / 4294967296.0, lon = -170 + 110.0 * b / 4294967296.0;
    const int zone = static_cast<int>(std::floor((lon + 180) / 6)) + 1;
    auto metres = [&](double d_lat, double d_lon) {
        return std::hypot(d_lat * 111e3, d_lon * 111e3 * std::cos(lat * 3.14159265358979 / 180));
    };
    for (const Ellipsoid& e : {Ellipsoid{6378206.4, 294.978698213898}, Ellipsoid{6378137, 298.257222101}}) {
        const TransverseMercator tm(e, zone);
        const auto en = tm.forward(lat, lon);
        const auto back = tm.inverse(en[0], en[1]);
        if (!(metres(back[0] - lat, back[1] - lon) < 1e-3)) {
            std::fprintf(stderr, "UTM zone %d does not carry %.9f, %.9f back (%.9f, %.9f)\n", zone, lat, lon, back[0],
                         back[1]);
            std::abort();
        }
    }
    std::string why;
    for (const ShiftGrid& g : nad27_grids(QUORVEL_NADCON, why)) {
        double shifted_lat = lat, shifted_lon = lon;
        if (!g.forward(shifted_lat, shifted_lon))
            continue;
        double back_lat = shifted_lat, back_lon = shifted_lon;
        if (!g.inverse(back_lat, back_lon) || !(metres(back_lat - lat, back_lon - lon) < 1e-3)) {
            std::fprintf(stderr, "%s does not shift %.9f, %.9f back\n", g.name().c_str(), lat, lon);
            std::abort();
        }
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    round_trip(data, size);
    if (std::string dem = fuzz_input::check_usgs_dem(std::string(reinterpret_cast<const char*>(data), size));
        !dem.empty()) {
        std::fprintf(stderr, "%s\n", dem.c_str());
        std::abort();
    }
    fuzz_input::Transfer t = fuzz_input::split(data, size);
    // Grids of millions of cells are legitimate but only slow the search;
    // the end-to-end tests cover the largest sizes.
    if (fuzz_input::announced_cells(t.ldef) > (1 << 18))
        return -1;
    // Any other ending, or an image that is not the reference's, is a find.
    std::string problem = fuzz_input::check(t);
    if (!problem.empty()) {
        std::fprintf(stderr, "conversion ended with %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
