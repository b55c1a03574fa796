// Writes a synthetic SDTS DEM transfer (layer-definition and cell-values
// modules) into a folder: the bundled sample, and the benchmark's inputs.
//
//   make_sample DIR [ROWS COLS [R|D]]
//
// The terrain is smooth synthetic ground (two hills, a valley, a plain), 200
// rows of 160 cells by default, with a strip of void cells down the west edge
// as a 7.5-minute quadrangle has where its grid leaves the quadrangle.
#include "sdts_builder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

bool write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_sample: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: make_sample DIR [ROWS COLS [R|D]]\n");
        return 2;
    }
    std::string dir = argv[1];
    int nrows = argc >= 4 ? std::atoi(argv[2]) : 200;
    int ncols = argc >= 4 ? std::atoi(argv[3]) : 160;
    sdts::Layout layout = argc == 5 && std::string(argv[4]) == "D" ? sdts::Layout::leader_every_record
                                                                   : sdts::Layout::leader_once;
    if (nrows < 0 || nrows > 32767 || ncols < 0 || ncols > 499) {
        std::fprintf(stderr, "make_sample: ROWS must be 0 to 32767 and COLS 0 to 499\n");
        return 2;
    }

    sdts::Rows rows = sdts::sample_terrain(nrows, ncols);
    bool ok = write_file(dir + "/0001ldef.ddf", sdts::layer_definition(nrows, ncols)) &&
              write_file(dir + "/0001cel0.ddf", sdts::cell_values(rows, layout));
    return ok ? 0 : 1;
}
