// Where a transfer's grid lies on the Earth, as its spatial modules say:
// the internal spatial reference (IREF: SFAX, SFAY, XORG, YORG, XHRS,
// YHRS), the external one (XREF: RSNM, HDAT, ZONE; VATT: VDAT), the raster definition
// (RSDF: SADR, the first cell's spatial address), the layer definition's
// INTR and the identification's TITL, read into the grid's place.
#ifndef QUORVEL_GEOREFERENCE_H
#define QUORVEL_GEOREFERENCE_H

#include "raster/grid/georeferenced_grid.h"
#include "raster/grid/place.h"
#include "sdts/sdts_transfer.h"

// The placement of a transfer from its modules; a module with no bytes is
// missing. XREF's HDAT names the datum, its RSNM the system (UTM, GEO), its
// VATT's VDAT the vertical datum.
Placement read_placement(const NamedModule& layer_definition, const NamedModule& internal, const NamedModule& external,
                         const NamedModule& raster, const NamedModule& identification);

// The grid's size, samples' form and unit (read_grid_shape, no rows) and
// its placement, from LDEF, DDSH and the spatial modules alone: what a
// mosaic reads of a transfer it may not need, never its cell values.
GeoreferencedGrid read_shape_and_placement(const NamedModule& layer_definition, const NamedModule& schema,
                                           const NamedModule& internal, const NamedModule& external,
                                           const NamedModule& raster, const NamedModule& identification);

#endif
