// Writes SDTS DEM modules as ISO 8211 files: a layer-definition module laid
// out as USGS ones are, and cell-values modules in the two layouts USGS
// transfers use.
#ifndef QUORVEL_SDTS_BUILDER_H
#define QUORVEL_SDTS_BUILDER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sdts {

// One elevation row per data record; rows may differ in length only in the
// every-record-has-a-leader layout.
typedef std::vector<std::vector<int16_t>> Rows;

enum class Layout {
    // First data record with leader identifier 'R', directory entries of a
    // 3-character field length and a 2-character position; every following
    // record is its field area only.
    leader_once,
    // Every data record with leader identifier 'D', entries of 3 and 3.
    leader_every_record,
};

// A whole ISO 8211 record: leader, directory, field area.
struct Field {
    std::string tag;
    std::string bytes; // including its field terminator
};
std::string iso8211_record(bool descriptive, char leader_id, const std::vector<Field>& fields, int length_size,
                           int position_size);

// The layer-definition module; the counts are written as given, so a test can
// write ones no real module holds. NROW starts at byte 267.
std::string layer_definition(const std::string& nrow, const std::string& ncol);
std::string layer_definition(int nrows, int ncols);

// The cell-values module for these rows. field_length_size widens the
// directory's field lengths (4 in a 10 m DEM).
std::string cell_values(const Rows& rows, Layout layout, int field_length_size = 3);

// The same with every choice a test may make: 16-bit samples (CVLS B(16))
// or 32-bit floats (B(32)), the field lengths' digits, each record's row
// index (ROWI: 1, 2, ... when none are given).
typedef std::vector<std::vector<float>> FloatRows;
struct CellForm {
    Layout layout = Layout::leader_once;
    int field_length_size = 3;
    std::vector<long> row_indexes = {};
};
std::string cell_values(const Rows& rows, const CellForm& form);
std::string float_cell_values(const FloatRows& rows, const CellForm& form);

// A cell-values module whose rows lie back to back, as no writer lays them
// out but the format allows: an 'R' record whose directory (padded with
// `padding` entries of an empty field, to move the samples to any offset)
// serves every record, each record's field area its row's samples alone,
// with no field terminator, and its CELL field (ROWI, I(6)) the first six
// bytes of those samples: the caller makes them the row's number (1, 2, ...)
// in six digits.
std::string packed_cell_values(const Rows& rows, int padding);
std::string packed_float_cell_values(const FloatRows& rows, int padding);

// A layer-definition module whose data record's directory entries have
// field lengths and positions of these sizes (USGS writes 2 and 1), so that
// its counts stand elsewhere than at byte 267.
std::string layer_definition(int nrows, int ncols, int length_size, int position_size);

// The modules that place a grid, with the real transfer's descriptions:
// the internal spatial reference (IREF: SFAX = SFAY = 1, XORG = YORG = 0,
// XHRS = YHRS = `cell` metres), the external one (XREF: RSNM, HDAT, ZONE;
// with a vertical datum, a VATT field of VDAT, VEM, ATLB, AUTH as the real
// transfer's), the raster definition (RSDF, its SADR the first cell's
// address x, y) and the identification (IDEN, its TITL).
std::string internal_reference(double cell);
std::string external_reference(const std::string& system, const std::string& datum, const std::string& zone,
                               const std::string& vertical_datum = "");
std::string raster_definition(int nrows, int ncols, double x, double y);
// The same with IREF's SFAX, SFAY, XORG, YORG, XHRS and YHRS, and SADR's X
// and Y, written as given ("nan", "1e400"), for numbers no real module holds.
struct ReferenceText {
    std::string sfax = "1", sfay = "1", xorg = "0", yorg = "0", xhrs = "30", yhrs = "30";
};
std::string internal_reference(const ReferenceText& numbers);
std::string raster_definition(int nrows, int ncols, const std::string& x, const std::string& y);
std::string identification(const std::string& title);

// The modules of a transfer of these rows placed in UTM `zone` of `datum`
// with square cells of `cell` metres, its north-west cell's centre at (x,
// y): LDEF, CEL0, IREF, XREF and RSDF, each as its file name after
// `prefix` ("ldef.ddf", ...) and its bytes.
std::vector<std::pair<std::string, std::string>> placed_transfer(const std::string& prefix, const Rows& rows, double x,
                                                                 double y, const std::string& zone = "16",
                                                                 double cell = 30, const std::string& datum = "NAS");

// The data dictionary/schema module: one record describing CEL0's
// ELEVATION with this format (BI16, BFP32) and unit (METERS, FEET).
std::string schema(const std::string& format, const std::string& unit);

// A catalogue module naming, for each module (LDEF, CEL0, ...), the file
// that holds it: a DDR describing CATD as MODN!RCID!NAME!TYPE!FILE!EXTR!MVER,
// then one 'D' record per module, as USGS writes them.
struct CatalogueEntry {
    std::string module, file;
};
std::string catalogue(const std::vector<CatalogueEntry>& entries);

// A tar archive (POSIX ustar) of these members, by name and bytes, names
// written as given (a test may give ../x or /x).
struct Member {
    std::string name, bytes;
};
std::string tar_archive(const std::vector<Member>& members);
// The 512-byte header of a member of `size` bytes, which follow it (padded
// to a whole 512-byte block) in the archive.
std::string tar_header(const std::string& name, std::uint64_t size);

// A grid whose every cell is given by f(row, column).
template <class F> Rows make_rows(int nrows, int ncols, F f)
{
    Rows rows(static_cast<std::size_t>(nrows));
    for (int i = 0; i < nrows; ++i)
        for (int j = 0; j < ncols; ++j)
            rows[static_cast<std::size_t>(i)].push_back(static_cast<int16_t>(f(i, j)));
    return rows;
}

// Smooth synthetic ground for the bundled sample and the benchmark: a broad
// hill and a smaller one, a valley across the grid, a flat plain where the
// ground falls below it, a gentle tilt, whole metres, and a strip of void
// cells down the west edge where a quadrangle's grid leaves it. Slopes stay
// under about a metre per cell, so most neighbouring cells are level and the
// image shows one band per metre of elevation, like contour lines.
Rows sample_terrain(int nrows, int ncols);

} // namespace sdts

#endif
