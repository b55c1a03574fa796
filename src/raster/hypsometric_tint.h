// The colours of height: a fixed ramp from low greens through tans and
// browns to high greys and white, over the range a picture is drawn for,
// interpolated linearly between its stops, which stand at every eighth of
// the range; and a post's colour darkened by its shade.
#ifndef QUORVEL_HYPSOMETRIC_TINT_H
#define QUORVEL_HYPSOMETRIC_TINT_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

struct Rgb {
    unsigned char red, green, blue;
};

// A stop of the ramp: the colour at this fraction of the range (0 lowest,
// 1 highest).
struct TintStop {
    double at;
    Rgb colour;
};

// Lowland greens, foothill yellow-green, tans, browns, rock grey, snow:
// the order of colours a relief map is read by, light enough at every stop
// that the shade multiplied in still shows. No stop's green is below 128,
// so that no shaded post is black, the colour a picture keeps for voids.
inline constexpr TintStop tint_ramp[] = {
    {0.000, {60, 138, 68}},   {0.125, {112, 170, 84}},  {0.250, {176, 202, 116}},
    {0.375, {226, 216, 148}}, {0.500, {214, 180, 120}}, {0.625, {186, 146, 100}},
    {0.750, {160, 128, 108}}, {0.875, {178, 172, 168}}, {1.000, {255, 255, 255}},
};
inline constexpr std::size_t tint_segments = std::size(tint_ramp) - 1;

inline std::span<const TintStop> tint_stops()
{
    return tint_ramp;
}

// The ramp's colour at `fraction` of the range (clamped to 0 and 1; NaN is
// 0), each channel interpolated between the stops about it and rounded.
inline Rgb tint_at(double fraction)
{
    const double t = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0) * tint_segments;
    const std::size_t i = std::min(static_cast<std::size_t>(t), tint_segments - 1);
    const double s = t - static_cast<double>(i);
    const Rgb &a = tint_ramp[i].colour, &b = tint_ramp[i + 1].colour;
    auto mix = [s](unsigned char x, unsigned char y) { return static_cast<unsigned char>(x + (y - x) * s + 0.5); };
    return {mix(a.red, b.red), mix(a.green, b.green), mix(a.blue, b.blue)};
}

// A colour lit by a shade (1 dark to 255 lit): each channel times shade /
// 255, rounded.
inline Rgb shaded(Rgb c, unsigned char shade)
{
    auto lit = [shade](unsigned char v) { return static_cast<unsigned char>((v * shade + 127) / 255); };
    return {lit(c.red), lit(c.green), lit(c.blue)};
}

#endif
