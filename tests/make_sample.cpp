// Writes a synthetic SDTS DEM transfer (layer-definition and cell-values
// modules) into a folder: the bundled sample, and the benchmark's inputs.
//
//   make_sample DIR [ROWS COLS [R|D]]
//
// The terrain is a smooth hill with a ridge, 100 to about 900 m, and a
// collar of void cells down the west edge, as a 7.5-minute quadrangle has
// where its grid leaves the quadrangle.
#include "sdts_builder.h"

#include <cmath>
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
    int nrows = argc >= 4 ? std::atoi(argv[2]) : 120;
    int ncols = argc >= 4 ? std::atoi(argv[3]) : 90;
    sdts::Layout layout = argc == 5 && std::string(argv[4]) == "D" ? sdts::Layout::leader_every_record
                                                                   : sdts::Layout::leader_once;
    if (nrows < 0 || nrows > 32767 || ncols < 0 || ncols > 499) {
        std::fprintf(stderr, "make_sample: ROWS must be 0 to 32767 and COLS 0 to 499\n");
        return 2;
    }

    sdts::Rows rows = sdts::make_rows(nrows, ncols, [&](int i, int j) {
        if (j < ncols / 20)
            return -32767;
        double y = static_cast<double>(i) / (nrows > 1 ? nrows - 1 : 1);
        double x = static_cast<double>(j) / (ncols > 1 ? ncols - 1 : 1);
        double hill = std::exp(-((x - 0.6) * (x - 0.6) + (y - 0.4) * (y - 0.4)) * 8.0);
        double ridge = 0.25 * std::exp(-std::pow((x + y - 1.1) * 6.0, 2));
        return static_cast<int>(100 + 700 * hill + 400 * ridge);
    });
    bool ok = write_file(dir + "/0001ldef.ddf", sdts::layer_definition(nrows, ncols)) &&
              write_file(dir + "/0001cel0.ddf", sdts::cell_values(rows, layout));
    return ok ? 0 : 1;
}
