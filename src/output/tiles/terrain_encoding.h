// Heights as the web map's raster-dem tiles hold them, in a pixel's red,
// green and blue: Terrarium, height = R x 256 + G + B / 256 - 32768 (a step
// of 1/256 m), and Terrain-RGB ("mapbox"), height = -10000 + (R x 65536 +
// G x 256 + B) x 0.1 (a step of 0.1 m).
#ifndef QUORVEL_TERRAIN_ENCODING_H
#define QUORVEL_TERRAIN_ENCODING_H

#include <array>

enum class TerrainEncoding { terrarium, mapbox };

// The name the tiles' metadata gives it: "terrarium", "mapbox".
const char* encoding_name(TerrainEncoding encoding);

// The height between two neighbouring values, in metres.
double encoding_step(TerrainEncoding encoding);

// A height in metres as red, green and blue: rounded to the nearest step
// (half a step up), clamped to the values the encoding holds.
std::array<unsigned char, 3> encode_height(TerrainEncoding encoding, double metres);

// The height a pixel's red, green and blue stand for.
double decode_height(TerrainEncoding encoding, unsigned char r, unsigned char g, unsigned char b);

#endif
