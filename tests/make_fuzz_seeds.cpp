// Writes the fuzz target's seed corpus: small transfers in both layouts from
// the fixture builder, small USGS ASCII DEMs from the DEM forge, and the
// real USGS module when its folder is given.
//
//   make_fuzz_seeds DIR [FIXTURES]
#include "fuzz_input.h"
#include "sdts_builder.h"
#include "usgsdem_reference.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Reads byte for byte: binary mode stops line-end translation, which would corrupt the modules on
// Windows. A file that cannot be opened comes back as an empty string, with no error raised.
std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Packs the modules into one fuzz input through fuzz_input::join, always in the order ldef, cel0,
// ddsh. An omitted ddsh still goes in, as an empty third part. An existing seed of that name is
// replaced, but dir must already exist, since opening the stream creates no folder.
void write_seed(const std::string& dir, const std::string& name, const std::string& ldef, const std::string& cel0,
                const std::string& ddsh = "")
{
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out << fuzz_input::join({ldef, cel0, ddsh});
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds DIR [FIXTURES]\n");
        return 2;
    }
    std::string dir = argv[1];
    using sdts::Layout;
    sdts::Rows small = sdts::make_rows(3, 4, [](int i, int j) { return (i + j) % 5 == 0 ? -32767 : 100 + 10 * i + j; });
    write_seed(dir, "r-layout", sdts::layer_definition(3, 4), sdts::cell_values(small, Layout::leader_once));
    write_seed(dir, "d-layout", sdts::layer_definition(3, 4), sdts::cell_values(small, Layout::leader_every_record));
    write_seed(dir, "wide-records", sdts::layer_definition(2, 2),
               sdts::cell_values({{1, 2, 3}, {4}}, Layout::leader_every_record));
    // Boundary samples in full groups of four cells.
    write_seed(dir, "boundary-samples", sdts::layer_definition(2, 8),
               sdts::cell_values({{100, 400, 250, -1001, -1000, -999, -1002, 0}, {9000, 8999, -32768, -32767, -32766, 32767, 101, 300}},
                                 Layout::leader_once));
    write_seed(dir, "flat", sdts::layer_definition(2, 2), sdts::cell_values({{7, 7}, {7, 7}}, Layout::leader_once));
    write_seed(dir, "no-rows", sdts::layer_definition(0, 3), sdts::cell_values({}, Layout::leader_once));
    write_seed(dir, "four-digit-lengths", sdts::layer_definition(1, 3),
               sdts::cell_values({{1, 2, 3}}, Layout::leader_every_record, 4));
    write_seed(dir, "negative-count", sdts::layer_definition("-3", "4"), sdts::cell_values(small, Layout::leader_once));
    write_seed(dir, "long-count", sdts::layer_definition("000003", "4"), sdts::cell_values(small, Layout::leader_once));
    // Read by name only: a 10 m layout, float samples with their schema.
    write_seed(dir, "four-digit-r-layout", sdts::layer_definition(2, 3),
               sdts::cell_values({{1, 2, 3}, {4, 5, 6}}, Layout::leader_once, 4));
    write_seed(dir, "float-samples", sdts::layer_definition(2, 3),
               sdts::float_cell_values({{1.5f, -32767.0f, 300.25f}, {182.0f, 9000.5f, -999.9f}},
                                       {Layout::leader_every_record, 4}),
               sdts::schema("BFP32", "FEET"));
    write_seed(dir, "other-entry-sizes", sdts::layer_definition(3, 4, 3, 4), sdts::cell_values(small, Layout::leader_once),
               sdts::schema("BI16", "METERS"));
    // Placed transfers (IREF, XREF, RSDF), in UTM and geographic, for the
    // placement's checks and a mosaic's framing.
    {
        fuzz_input::Transfer t{sdts::layer_definition(3, 4), sdts::cell_values(small, Layout::leader_once)};
        t.iref = sdts::internal_reference(30);
        t.xref = sdts::external_reference("UTM", "NAX", "13");
        t.rsdf = sdts::raster_definition(3, 4, 500015, 4400015);
        std::ofstream(dir + "/placed-utm", std::ios::binary | std::ios::trunc) << fuzz_input::join(t);
        t.iref = sdts::internal_reference(sdts::ReferenceText{"1", "1", "0", "0", "0.000277777778", "0.000277777778"});
        t.xref = sdts::external_reference("GEO", "NAS", "");
        t.rsdf = sdts::raster_definition(3, 4, "-105.5", "40.25");
        std::ofstream(dir + "/placed-geographic", std::ios::binary | std::ios::trunc) << fuzz_input::join(t);
    }
    // USGS ASCII DEMs: staggered profiles with a void, laid in blocks and in
    // trimmed CRLF lines; float heights under an old header.
    std::vector<std::vector<int>> rows = {{10, 11, 12}, {20, -32767, 22}, {30, 31, 32}, {40, 41, 42}};
    usgsdem_forge::Dem dem = usgsdem_forge::regular(rows, 500010, 4000020, 30);
    dem.profiles[0].values.pop_back();
    dem.profiles[2].values.erase(dem.profiles[2].values.begin());
    dem.profiles[2].y += 30;
    dem.profiles[1].extra = {7, 8};
    std::ofstream(dir + "/usgs-dem-blocks", std::ios::binary) << usgsdem_forge::write(dem);
    std::ofstream(dir + "/usgs-dem-trimmed-crlf", std::ios::binary)
        << usgsdem_forge::relaid(usgsdem_forge::write(dem), "\r\n", true, false);
    dem.header_size = 864;
    dem.spacing_z = 0.5;
    dem.profiles[1].datum = 2.25;
    dem.exponent_digits = 3;
    std::ofstream(dir + "/usgs-dem-old-header-floats", std::ios::binary) << usgsdem_forge::write(dem);
    if (argc > 2) {
        std::filesystem::path fixtures = argv[2];
        if (std::filesystem::exists(fixtures / "1107cel0.ddf"))
            write_seed(dir, "real-usgs", read_file(fixtures / "1107ldef.ddf"), read_file(fixtures / "1107cel0.ddf"),
                       std::filesystem::exists(fixtures / "1107ddsh.ddf") ? read_file(fixtures / "1107ddsh.ddf") : "");
    }
    return 0;
}
