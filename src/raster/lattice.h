// The lattice a mosaic's posts stand on, and where each transfer's posts
// fall on it.
#ifndef QUORVEL_LATTICE_H
#define QUORVEL_LATTICE_H

#include "raster/mosaic.h"
#include "raster/system_map.h"
#include "raster/grid/place.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// What the lattice is chosen against: another system than the one the
// most transfers share (a datum, null for theirs, and a zone, 0 for
// geographic), another spacing in metres or in seconds of arc (0 for the
// finest).
struct LatticeRequest {
    const Datum* datum = nullptr;
    int zone = 0;
    double spacing = 0;
    bool arc_seconds = false;
};

// A spacing in metres as seconds of arc: about 30 m to the second, rounded
// to whole seconds from 30 m up and to a whole fraction of one below (10 m
// a third of a second, as USGS posts its geographic grids).
double arc_seconds_for(double metres);

// The lattice of transfers placed at `places` (in the run's order): the
// system (datum and zone) the most of them share, the first of them on a
// tie, or the request's; the finest spacing of those of its kind (UTM or
// geographic; where none is, of the others, in seconds of arc for
// geographic by arc_seconds_for(), in whole metres for UTM at 30 m the
// second), or the request's; on the posts of the
// first transfer in that system at that spacing, else on posts at whole
// multiples of the spacing, as USGS posts its quadrangles. None for no
// places, or a spacing of the wrong kind: `why_not` says why.
std::optional<Georeference> choose_lattice(const std::vector<Georeference>& places, const LatticeRequest& request,
                                           std::string& why_not);

// The posts of the lattice about a grid of rows x columns placed at
// `where`, in another system: its outline (16 points an edge) carried into
// the lattice's by `into_lattice`, and a post more on every side. "", or
// why not: a point of the outline cannot be carried (outside the
// datum-shift grids), lies farther than posts_far posts from the lattice's
// origin, or the footprint spans more than longest_mosaic_side posts.
std::string outline_on(const Georeference& lattice, const Georeference& where, std::size_t rows, std::size_t columns,
                       const SystemMap& into_lattice, Footprint& at);

// The posts of the lattice that a box holds (a grid of one cell placed at
// `box`, in another system or the same, carried into the lattice's by
// `into_lattice`): those whose place lies within the rectangle that holds
// its outline. "", or why not: the outline cannot be carried, lies too far,
// holds no post or more than a mosaic holds.
std::string box_on(const Georeference& lattice, const Georeference& box, const SystemMap& into_lattice,
                   Footprint& posts);

// Whether two footprints on one lattice share a post, or come within
// `margin` posts of sharing one.
bool footprints_meet(const Footprint& a, const Footprint& b, long long margin = 0);

#endif
