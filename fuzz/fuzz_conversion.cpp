// libFuzzer target: a whole conversion (readers, grids, scaling, image
// writer) of one fuzzed transfer, with the console and the files in memory,
// held to the plain reference conversion.
#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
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
