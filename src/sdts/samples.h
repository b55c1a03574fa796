// A cell-values module's samples as they stand in its records: big-endian
// 16-bit two's complement (BI16) or IEEE single precision (BFP32), read as
// a load and a byte swap the compiler turns into vector shuffles. Only the
// transfer's reader reads them: the grid it makes holds heights.
#ifndef QUORVEL_SAMPLES_H
#define QUORVEL_SAMPLES_H

#include <bit>
#include <cstdint>
#include <cstring>

inline std::int16_t int16_at(const unsigned char* p)
{
    std::uint16_t u;
    std::memcpy(&u, p, sizeof u);
    if constexpr (std::endian::native == std::endian::little)
        u = static_cast<std::uint16_t>(u >> 8 | u << 8);
    return static_cast<std::int16_t>(u);
}

inline float float_at(const unsigned char* p)
{
    std::uint32_t bits;
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (std::endian::native == std::endian::little)
        bits = (bits >> 24) | (bits >> 8 & 0xFF00u) | (bits << 8 & 0xFF0000u) | (bits << 24);
    return std::bit_cast<float>(bits);
}

#endif
