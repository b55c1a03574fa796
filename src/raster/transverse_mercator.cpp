// Krüger's series, as Karney, "Transverse Mercator with an accuracy of a
// few nanometers", J. Geodesy 85 (2011), eqs. (7)-(11) and (35)-(36).
#include "raster/transverse_mercator.h"

#include <cmath>
#include <numbers>

namespace {

// With no false northing, northings count from the equator, and a latitude south of it comes out
// negative.
constexpr double k0 = 0.9996, false_easting = 500000;

double radians(double degrees)
{
    return degrees * std::numbers::pi / 180;
}

double degrees(double radians)
{
    return radians * 180 / std::numbers::pi;
}

} // namespace

TransverseMercator::TransverseMercator(const Ellipsoid& ellipsoid, int zone)
{
    const double f = 1 / ellipsoid.inverse_flattening;
    // The eccentricity squared is 2f - f², here factored as f(2 - f).
    e = std::sqrt(f * (2 - f));
    // The third flattening is about 0.00168 for an Earth ellipsoid, so n6 is near 2e-17 and terms
    // beyond it would vanish in a double.
    const double n = f / (2 - f), n2 = n * n, n3 = n2 * n, n4 = n3 * n, n5 = n4 * n, n6 = n5 * n;
    k0_a = k0 * ellipsoid.semi_major / (1 + n) * (1 + n2 / 4 + n4 / 64 + n6 / 256);
    central_meridian = 6.0 * zone - 183;
    // alpha carries conformal coordinates to the projection's and beta carries them back; element
    // j - 1 belongs to the term in 2j, so both keep this order.
    alpha = {n / 2 - 2 * n2 / 3 + 5 * n3 / 16 + 41 * n4 / 180 - 127 * n5 / 288 + 7891 * n6 / 37800,
             13 * n2 / 48 - 3 * n3 / 5 + 557 * n4 / 1440 + 281 * n5 / 630 - 1983433 * n6 / 1935360,
             61 * n3 / 240 - 103 * n4 / 140 + 15061 * n5 / 26880 + 167603 * n6 / 181440,
             49561 * n4 / 161280 - 179 * n5 / 168 + 6601661 * n6 / 7257600,
             34729 * n5 / 80640 - 3418889 * n6 / 1995840,
             212378941 * n6 / 319334400};
    beta = {n / 2 - 2 * n2 / 3 + 37 * n3 / 96 - n4 / 360 - 81 * n5 / 512 + 96199 * n6 / 604800,
            n2 / 48 + n3 / 15 - 437 * n4 / 1440 + 46 * n5 / 105 - 1118711 * n6 / 3870720,
            17 * n3 / 480 - 37 * n4 / 840 - 209 * n5 / 4480 + 5569 * n6 / 90720,
            4397 * n4 / 161280 - 11 * n5 / 504 - 830251 * n6 / 7257600,
            4583 * n5 / 161280 - 108847 * n6 / 3991680,
            20648693 * n6 / 638668800};
}

std::array<double, 2> TransverseMercator::forward(double latitude, double longitude) const
{
    // The longitude difference needs no wrapping, since only its sine and cosine are used: -179 in
    // zone 60 gives -356 degrees, the same as 4.
    const double phi = radians(latitude), lambda = radians(longitude - central_meridian);
    // The conformal latitude's tangent, then the spherical transverse
    // Mercator of it, then Krüger's series.
    const double tau = std::tan(phi);
    // tau / hypot(1, tau) is the sine of the latitude, had without going back to the angle.
    const double sigma = std::sinh(e * std::atanh(e * tau / std::hypot(1.0, tau)));
    const double tau_c = tau * std::hypot(1.0, sigma) - sigma * std::hypot(1.0, tau);
    const double xi_c = std::atan2(tau_c, std::cos(lambda)), eta_c = std::asinh(std::sin(lambda) / std::hypot(tau_c, std::cos(lambda)));
    double xi = xi_c, eta = eta_c;
    // Both sums read xi_c and eta_c, which must stay unchanged while xi and eta gather the terms.
    for (int j = 1; j <= 6; ++j) {
        xi += alpha[j - 1] * std::sin(2 * j * xi_c) * std::cosh(2 * j * eta_c);
        eta += alpha[j - 1] * std::cos(2 * j * xi_c) * std::sinh(2 * j * eta_c);
    }
    // Easting comes first here, though the arguments take latitude first.
    return {false_easting + k0_a * eta, k0_a * xi};
}

std::array<double, 2> TransverseMercator::inverse(double easting, double northing) const
{
    const double xi = northing / k0_a, eta = (easting - false_easting) / k0_a;
    double xi_c = xi, eta_c = eta;
    for (int j = 1; j <= 6; ++j) {
        xi_c -= beta[j - 1] * std::sin(2 * j * xi) * std::cosh(2 * j * eta);
        eta_c -= beta[j - 1] * std::cos(2 * j * xi) * std::sinh(2 * j * eta);
    }
    // The conformal latitude's tangent, then the latitude's by Newton's
    // method (Karney's eq. 19-21), which converges in a few steps.
    const double tau_c = std::sin(xi_c) / std::hypot(std::sinh(eta_c), std::cos(xi_c));
    const double lambda = std::atan2(std::sinh(eta_c), std::cos(xi_c));
    double tau = tau_c;
    for (int step = 0; step < 8; ++step) {
        const double sigma = std::sinh(e * std::atanh(e * tau / std::hypot(1.0, tau)));
        const double tau_i = tau * std::hypot(1.0, sigma) - sigma * std::hypot(1.0, tau);
        // The difference from the wanted tau_c, divided by the derivative of tau_i with respect to
        // tau.
        const double delta = (tau_c - tau_i) / std::hypot(1.0, tau_i) * (1 + (1 - e * e) * tau * tau) /
                             ((1 - e * e) * std::hypot(1.0, tau));
        tau += delta;
        // The step limit above ends the loop even if rounding keeps delta over this bound.
        if (std::abs(delta) < 1e-15)
            break;
    }
    // The longitude is not wrapped: 4 degrees east of zone 60's meridian gives 181.
    return {degrees(std::atan(tau)), central_meridian + degrees(lambda)};
}
