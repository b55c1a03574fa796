// libFuzzer target: a whole conversion (readers, grids, scaling, image
// writer) of one fuzzed transfer, with the console and the files in memory.
#include "fuzz_input.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz_input::Transfer t = fuzz_input::split(data, size);
    // Grids of millions of cells are legitimate but only slow the search;
    // the end-to-end tests cover the largest sizes.
    if (fuzz_input::announced_cells(t.ldef) > (1 << 18))
        return -1;
    std::string image;
    std::string failure = fuzz_input::convert(t, &image);
    // An image that was written has exactly the announced size.
    if (failure.empty() && image.size() != 18 + 3 * static_cast<std::size_t>(fuzz_input::announced_cells(t.ldef)))
        std::abort();
    return 0;
}
