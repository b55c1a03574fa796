// Universal Transverse Mercator (northern zones) on an ellipsoid, by
// Krüger's series to the sixth order in the third flattening, as Karney
// (2011) gives them: accurate to well under a millimetre within a zone and
// a half of its central meridian. Angles in degrees, lengths in metres.
#ifndef QUORVEL_TRANSVERSE_MERCATOR_H
#define QUORVEL_TRANSVERSE_MERCATOR_H

#include <array>

struct Ellipsoid {
    double semi_major, inverse_flattening;
};

class TransverseMercator {
public:
    // UTM zone `zone` (1 to 60; its central meridian 6 x zone - 183), north
    // of the equator: scale 0.9996 on the meridian, false easting 500 km.
    TransverseMercator(const Ellipsoid& ellipsoid, int zone);

    // Easting and northing of a latitude and longitude.
    std::array<double, 2> forward(double latitude, double longitude) const;
    // Latitude and longitude of an easting and northing.
    std::array<double, 2> inverse(double easting, double northing) const;

private:
    double e = 0;              // the eccentricity
    double k0_a = 0;           // 0.9996 x the rectifying radius
    double central_meridian = 0; // in degrees
    std::array<double, 6> alpha{}, beta{};
};

#endif
