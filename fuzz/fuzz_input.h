// One fuzz input is a whole transfer: two bytes (little-endian) giving the
// length of the layer-definition module, that module, then the cell-values
// module. The fuzz target and the regression test share this split.
#ifndef QUORVEL_FUZZ_INPUT_H
#define QUORVEL_FUZZ_INPUT_H

#include "quorvel.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace fuzz_input {

struct Transfer {
    std::string ldef, cel0;
};

inline Transfer split(const uint8_t* data, std::size_t size)
{
    Transfer t;
    if (size < 2)
        return t;
    std::size_t n = static_cast<std::size_t>(data[0] | data[1] << 8);
    const char* bytes = reinterpret_cast<const char*>(data) + 2;
    size -= 2;
    if (n > size)
        n = size;
    t.ldef.assign(bytes, n);
    t.cel0.assign(bytes + n, size - n);
    return t;
}

inline std::string join(const Transfer& t)
{
    std::string s;
    s += static_cast<char>(t.ldef.size() & 0xFF);
    s += static_cast<char>(t.ldef.size() >> 8 & 0xFF);
    return s + t.ldef + t.cel0;
}

// The grid the layer-definition module announces, read as the program reads
// it: decimal text at byte 267 up to a unit terminator.
inline long long announced_cells(const std::string& ldef)
{
    long long product = 1;
    std::size_t at = 267;
    for (int count = 0; count < 2; ++count) {
        std::size_t end = ldef.find('\x1f', at);
        if (at >= ldef.size() || end == std::string::npos || end - at > 5)
            return 0;
        int v = quorvel::decimal_value(ldef.data() + at, static_cast<int>(end - at));
        product *= v < 0 ? 0 : v;
        at = end + 1;
    }
    return product;
}

// A whole conversion in memory; returns the failure message, or "" when an
// image was written.
inline std::string convert(const Transfer& t, std::string* image = nullptr)
{
    quorvel::MemoryFiles files = {{"l", t.ldef}, {"c", t.cel0}};
    std::istringstream in("kl\nc\no\nk");
    std::ostringstream out;
    try {
        quorvel q(quorvel::Io{in, out, &files});
    } catch (const quorvel::failure& f) {
        return f.what();
    }
    if (image)
        *image = files["o"];
    return "";
}

} // namespace fuzz_input

#endif
