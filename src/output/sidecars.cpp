// Georeferencing sidecars: the coordinate system as WKT from the
// georeference's datum and system, the geotransform, the heightmap's scale.
#include "output/sidecars.h"
#include "text.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// The shortest text that reads back as the same double.
std::string number(double v)
{
    // The widest result at 17 digits, with sign, point and a three-digit exponent, is about 24
    // characters, so 40 leave room.
    char text[40];
    // 17 significant digits bring any finite double back exactly, and 15 already do for most short
    // decimals: 0.1 stops at the first pass as "0.1" instead of "0.10000000000000001".
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v)
            break;
    }
    return text;
}

// Serves both as a whole system and as the base nested inside utm_wkt(), so it must stay one
// self-contained GEOGCS element.
std::string geographic_wkt(const Datum& d)
{
    return std::string("GEOGCS[\"") + d.name + "\",DATUM[\"" + d.datum + "\",SPHEROID[\"" + d.spheroid + "\"," +
           number(d.semi_major) + "," + number(d.inverse_flattening) + ",AUTHORITY[\"EPSG\",\"" +
           std::to_string(d.spheroid_epsg) + "\"]],AUTHORITY[\"EPSG\",\"" + std::to_string(d.datum_epsg) +
           "\"]],PRIMEM[\"Greenwich\",0,AUTHORITY[\"EPSG\",\"8901\"]],UNIT[\"degree\",0.0174532925199433,"
           "AUTHORITY[\"EPSG\",\"9122\"]],AUTHORITY[\"EPSG\",\"" +
           std::to_string(d.geographic_epsg) + "\"]]";
}

// UTM zone `zone`, northern hemisphere, on datum `d`.
std::string utm_wkt(const Datum& d, int zone)
{
    // Zones are 6 degrees wide and zone 1 is centred on -177, hence 6 * zone - 183: zone 33 gives
    // 15. The EPSG code is the datum's base plus the zone, so a base of 32600 gives 32633.
    return std::string("PROJCS[\"") + d.name + " / UTM zone " + std::to_string(zone) + "N\"," + geographic_wkt(d) +
           ",PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\"," +
           std::to_string(6 * zone - 183) +
           "],PARAMETER[\"scale_factor\",0.9996],PARAMETER[\"false_easting\",500000],"
           "PARAMETER[\"false_northing\",0],UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]],AXIS[\"Easting\",EAST],"
           "AXIS[\"Northing\",NORTH],AUTHORITY[\"EPSG\",\"" +
           std::to_string(d.utm_north_epsg_base + zone) + "\"]]";
}

// Heights in metres above the vertical datum `v`.
std::string vertical_wkt(const VerticalDatum& v)
{
    return std::string("VERT_CS[\"") + v.metres_name + "\",VERT_DATUM[\"" + v.datum + "\",2005,AUTHORITY[\"EPSG\",\"" +
           std::to_string(v.datum_epsg) + "\"]],UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]],"
           "AXIS[\"Gravity-related height\",UP],AUTHORITY[\"EPSG\",\"" + std::to_string(v.metres_epsg) + "\"]]";
}

} // namespace

// The datum is dereferenced in either case, so it must be set; utm_zone is read only when the
// system is not geographic.
std::string coordinate_system_wkt(const Georeference& where)
{
    return where.geographic() ? geographic_wkt(*where.datum) : utm_wkt(*where.datum, where.utm_zone);
}

std::string pam_sidecar(const Georeference& where, const HeightRange* range, const HeightRange* map_range)
{
    // With a vertical datum the system is compound, its heights in metres
    // (as a heightmap's Offset and Scale and HEIGHT_RANGE give them).
    std::string srs = coordinate_system_wkt(where), axes = "1,2";
    // A null result leaves the horizontal system and its two axes as they are.
    if (const VerticalDatum* v = vertical_datum_coded(where.vertical_datum)) {
        // The same name that the nested GEOGCS or PROJCS carries; a change to the naming in
        // utm_wkt() has to be made here too.
        const std::string horizontal = where.geographic() ? where.datum->name
                                                          : std::string(where.datum->name) + " / UTM zone " +
                                                                std::to_string(where.utm_zone) + "N";
        srs = "COMPD_CS[\"" + horizontal + " + " + v->metres_name + "\"," + srs + "," + vertical_wkt(*v) + "]";
        axes = "1,2,3";
    }
    std::string xml = "<PAMDataset>\n  <SRS dataAxisToSRSAxisMapping=\"" + axes + "\">" + xml_text(srs) + "</SRS>\n";
    xml += "  <GeoTransform>";
    const std::array<double, 6> transform = where.transform();
    for (int k = 0; k < 6; ++k)
        xml += (k ? ", " : " ") + number(transform[k]);
    xml += "</GeoTransform>\n";
    // The Metadata element is written only when it has at least one item to hold.
    if (!where.title.empty() || map_range) {
        xml += "  <Metadata>\n";
        if (!where.title.empty())
            xml += "    <MDI key=\"TITLE\">" + xml_text(where.title) + "</MDI>\n";
        if (map_range)
            xml += "    <MDI key=\"HEIGHT_RANGE\">" + number(map_range->low) + ":" + number(map_range->high) + "</MDI>\n";
        xml += "  </Metadata>\n";
    }
    // Value 0 is kept for no data, so the lowest height sits at value 1 and the offset lies one
    // step below it. With low 100 and a step of 0.5 the offset is 99.5: value 1 reads as 100 and
    // value 3 as 101.
    if (range) {
        // v = 1 + (h - LOW) / scale, so h = offset + v x scale.
        const double scale = heightmap_step(*range), offset = range->low - scale;
        xml += "  <PAMRasterBand band=\"1\">\n    <NoDataValue>0</NoDataValue>\n    <Offset>" + number(offset) +
               "</Offset>\n    <Scale>" + number(scale) + "</Scale>\n    <UnitType>m</UnitType>\n  </PAMRasterBand>\n";
    }
    return xml + "</PAMDataset>\n";
}

namespace {

// Before the closing tag, a metadata domain of its own, as GDAL keeps
// domains it does not know.
const char image_item_start[] = "  <Metadata domain=\"quorvel\">\n    <MDI key=\"IMAGE\">";
// Writer and reader share these texts: after a change to either, image_named() no longer
// recognises sidecars written before. As arrays their sizeof counts the final null, hence the "-
// 1" where lengths are needed.
const char image_item_end[] = "</MDI>\n  </Metadata>\n";
const char pam_end[] = "</PAMDataset>\n";

} // namespace

std::string naming_the_image(const std::string& pam, const ImageIdentity& image)
{
    const std::size_t end = pam.rfind(pam_end);
    // Without a closing tag there is no place for the item, and the text goes back unchanged.
    if (end == std::string::npos)
        return pam;
    char crc[16];
    // Padded to eight digits because image_named() accepts no other length: 0xbeef becomes
    // 0000beef.
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(image.crc));
    return pam.substr(0, end) + image_item_start + std::to_string(image.size) + " bytes, CRC-32 " + crc +
           image_item_end + pam.substr(end);
}

std::optional<ImageIdentity> image_named(const std::string& pam, std::string& rest)
{
    // The last item is the one looked for, since naming_the_image() inserts just before the
    // closing tag.
    const std::size_t start = pam.rfind(image_item_start);
    if (start == std::string::npos)
        return std::nullopt;
    const std::size_t from = start + sizeof image_item_start - 1, to = pam.find(image_item_end, from);
    // The closing tag must follow the item at once and end the text; anything after or between
    // means no image is named.
    if (to == std::string::npos || pam.compare(to + sizeof image_item_end - 1, std::string::npos, pam_end) != 0)
        return std::nullopt;
    // Exactly as naming_the_image() spells it: digits, then eight hex digits.
    const std::string value = pam.substr(from, to - from);
    // The position of the first space is also the count of digits before it: in "1234 bytes,
    // CRC-32 0000beef" it is 4, and the full length must be 4 + 15 + 8 = 27.
    const std::size_t digits = value.find(' ');
    const std::string middle = " bytes, CRC-32 ";
    // The checks on the position come first because compare() throws when it starts past the end.
    // 20 digits are the most a 64-bit size can have.
    if (digits == 0 || digits == std::string::npos || digits > 20 ||
        value.find_first_not_of("0123456789") != digits || value.compare(digits, middle.size(), middle) != 0 ||
        value.size() != digits + middle.size() + 8 ||
        value.find_first_not_of("0123456789abcdef", digits + middle.size()) != std::string::npos)
        return std::nullopt;
    // strtoull tells of overflow through errno and does not clear it on success. 20 digits may
    // still be too many, as 99999999999999999999 is.
    errno = 0;
    ImageIdentity image;
    image.size = std::strtoull(value.c_str(), nullptr, 10);
    image.crc = static_cast<std::uint32_t>(std::strtoul(value.c_str() + digits + middle.size(), nullptr, 16));
    if (errno == ERANGE)
        return std::nullopt;
    // Set only on success, so a caller that gets nullopt finds its string untouched.
    rest = pam.substr(0, start) + pam.substr(to + sizeof image_item_end - 1);
    return image;
}

std::string raw_header(std::size_t rows, std::size_t columns)
{
    return "BYTEORDER I\nLAYOUT BIL\nNROWS " + std::to_string(rows) + "\nNCOLS " + std::to_string(columns) +
           "\nNBANDS 1\nNBITS 16\nPIXELTYPE UNSIGNEDINT\n";
}
