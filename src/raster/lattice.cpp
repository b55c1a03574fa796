// The mosaic's lattice.
#include "raster/lattice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

double arc_seconds_for(double metres)
{
    const double seconds = metres / 30;
    return seconds >= 1 ? std::round(seconds) : 1 / std::round(1 / seconds);
}

namespace {

// Seconds of arc as metres: the other way, whole metres from a metre up.
double metres_for(double seconds)
{
    const double metres = seconds * 30;
    return metres >= 1 ? std::round(metres) : metres;
}

} // namespace

std::optional<Georeference> choose_lattice(const std::vector<Georeference>& places, const LatticeRequest& request,
                                           std::string& why_not)
{
    std::map<std::pair<const Datum*, int>, std::size_t> systems;
    for (const Georeference& p : places)
        ++systems[{p.datum, p.utm_zone}];
    std::optional<Georeference> origin;
    std::size_t most = 0;
    for (const Georeference& p : places)
        if (systems[{p.datum, p.utm_zone}] > most) {
            most = systems[{p.datum, p.utm_zone}];
            origin = p;
        }
    if (!origin)
        return origin;
    if (request.datum) {
        origin->datum = request.datum;
        origin->utm_zone = request.zone;
    }
    auto finest_of = [&](bool geographic) {
        double finest = 0;
        for (const Georeference& p : places)
            if (p.geographic() == geographic)
                finest = finest == 0 ? std::min(p.cell_width, p.cell_height)
                                     : std::min({finest, p.cell_width, p.cell_height});
        return finest;
    };
    double finest = finest_of(origin->geographic());
    if (finest == 0) // none of its kind: from the others, in metres or seconds of arc
        finest = origin->geographic() ? arc_seconds_for(finest_of(false)) / 3600 : metres_for(finest_of(true) * 3600);
    if (request.spacing > 0 && origin->geographic() != request.arc_seconds) {
        why_not = std::string("--spacing=") + (request.arc_seconds ? "Ns is in seconds of arc" : "METRES is in metres") +
                  ", and the mosaic is in " + system_name(*origin) +
                  (origin->geographic() ? " (give seconds of arc: --spacing=1s)" : " (give metres: --spacing=30)");
        return std::nullopt;
    }
    if (request.spacing > 0)
        finest = request.arc_seconds ? request.spacing / 3600 : request.spacing;
    auto in_it = std::find_if(places.begin(), places.end(), [&](const Georeference& p) {
        return p.datum == origin->datum && p.utm_zone == origin->utm_zone && p.cell_width == finest &&
               p.cell_height == finest;
    });
    if (in_it != places.end()) {
        origin = *in_it;
    } else {
        origin->west = -finest / 2;
        origin->north = finest / 2;
        origin->cell_width = origin->cell_height = finest;
    }
    return origin;
}

namespace {

// The outline of a grid of rows x columns cells placed at `where` (16
// points an edge) carried into the lattice's system: the rectangle of
// lattice coordinates (in posts' spacings from its corner) that holds it.
// "", or why not: a point cannot be carried, or lies farther than
// posts_far posts from the lattice's origin.
std::string outline_bounds(const Georeference& lattice, const Georeference& where, std::size_t rows,
                           std::size_t columns, const SystemMap& into_lattice, double& top, double& bottom,
                           double& left, double& right)
{
    const double n = static_cast<double>(rows), m = static_cast<double>(columns);
    top = 1e300, bottom = -1e300, left = 1e300, right = -1e300;
    for (int e = 0; e < 4; ++e)
        for (int q = 0; q <= 16; ++q) {
            const double f = q / 16.0;
            const double col = e == 0 ? f * m : e == 1 ? m : e == 2 ? (1 - f) * m : 0;
            const double row = e == 0 ? 0 : e == 1 ? f * n : e == 2 ? n : (1 - f) * n;
            double x, y;
            if (!into_lattice.map(where.west + col * where.cell_width, where.north - row * where.cell_height, x, y))
                return "it lies outside the NAD27 datum-shift grids (conus, alaska)";
            const double c = (x - lattice.west) / lattice.cell_width, r = (lattice.north - y) / lattice.cell_height;
            top = std::min(top, r);
            bottom = std::max(bottom, r);
            left = std::min(left, c);
            right = std::max(right, c);
        }
    // Far from the ground the projection's numbers mean nothing (or are not
    // numbers): the outline must lie where a post's place is a whole
    // number.
    for (double v : {top, bottom, left, right})
        if (!(std::abs(v) < posts_far)) {
            char text[120];
            std::snprintf(text, sizeof text, "its outline lies %.3g posts from the mosaic's, farther than a mosaic reaches",
                          std::abs(v));
            return text;
        }
    return "";
}

} // namespace

std::string box_on(const Georeference& lattice, const Georeference& box, const SystemMap& into_lattice,
                   Footprint& posts)
{
    double top, bottom, left, right;
    if (std::string why = outline_bounds(lattice, box, 1, 1, into_lattice, top, bottom, left, right); !why.empty())
        return why;
    // A post k stands at k + 0.5 spacings from the lattice's corner; one on
    // the box's edge (to a hair, as its numbers were typed) is inside.
    constexpr double hair = 1e-9;
    const double first_row = std::ceil(top - 0.5 - hair), last_row = std::floor(bottom - 0.5 + hair),
                 first_column = std::ceil(left - 0.5 - hair), last_column = std::floor(right - 0.5 + hair);
    if (last_row < first_row || last_column < first_column)
        return "it holds no post of the mosaic's lattice";
    const double side = static_cast<double>(longest_mosaic_side);
    if (last_row - first_row + 1 > side || last_column - first_column + 1 > side)
        return "it spans more posts than a mosaic holds";
    posts.row = static_cast<long long>(first_row);
    posts.column = static_cast<long long>(first_column);
    posts.rows = static_cast<std::size_t>(last_row - first_row + 1);
    posts.columns = static_cast<std::size_t>(last_column - first_column + 1);
    return "";
}

bool footprints_meet(const Footprint& a, const Footprint& b, long long margin)
{
    return a.row < b.row + static_cast<long long>(b.rows) + margin &&
           b.row < a.row + static_cast<long long>(a.rows) + margin &&
           a.column < b.column + static_cast<long long>(b.columns) + margin &&
           b.column < a.column + static_cast<long long>(a.columns) + margin;
}

std::string outline_on(const Georeference& lattice, const Georeference& where, std::size_t rows, std::size_t columns,
                       const SystemMap& into_lattice, Footprint& at)
{
    double top, bottom, left, right;
    if (std::string why = outline_bounds(lattice, where, rows, columns, into_lattice, top, bottom, left, right);
        !why.empty())
        return why;
    // The outline spans no more posts than a mosaic holds.
    const double side = static_cast<double>(longest_mosaic_side);
    const double spanned_rows = std::ceil(bottom) - std::floor(top) + 2,
                 spanned_columns = std::ceil(right) - std::floor(left) + 2;
    if (spanned_rows > side || spanned_columns > side) {
        char text[160];
        std::snprintf(text, sizeof text, "its outline spans %.0f by %.0f of the mosaic's posts, more than a mosaic holds",
                      spanned_columns, spanned_rows);
        return text;
    }
    at.row = static_cast<long long>(std::floor(top)) - 1;
    at.column = static_cast<long long>(std::floor(left)) - 1;
    at.rows = static_cast<std::size_t>(spanned_rows);
    at.columns = static_cast<std::size_t>(spanned_columns);
    return "";
}
