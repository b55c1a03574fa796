// Georeferencing sidecars: the transfer's spatial reference modules read by
// name, the coordinate system as WKT from a small table of datums.
#include "output/sidecars.h"
#include "sdts/iso8211.h"
#include "failure.h"

#include <cstdio>
#include <cstdlib>

using failure = Failure;

namespace {

// The horizontal datums SDTS names in XREF's HDAT, as WKT knows them.
struct Datum {
    const char* code;      // HDAT
    const char* name;      // the geographic system's name
    const char* datum;     // DATUM's name
    const char* spheroid;  // SPHEROID's name
    double semi_major, inverse_flattening;
    int spheroid_epsg, datum_epsg, geographic_epsg;
    int utm_north_epsg_base; // zone n north is this + n
};

const Datum datums[] = {
    {"NAS", "NAD27", "North_American_Datum_1927", "Clarke 1866", 6378206.4, 294.978698213898, 7008, 6267, 4267, 26700},
    {"NAX", "NAD83", "North_American_Datum_1983", "GRS 1980", 6378137, 298.257222101, 7019, 6269, 4269, 26900},
    {"WGC", "WGS 72", "WGS_1972", "WGS 72", 6378135, 298.26, 7043, 6322, 4322, 32200},
    {"WGE", "WGS 84", "WGS_1984", "WGS 84", 6378137, 298.257223563, 7030, 6326, 4326, 32600},
};

// The shortest text that reads back as the same double.
std::string number(double v)
{
    char text[40];
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v)
            break;
    }
    return text;
}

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
    return std::string("PROJCS[\"") + d.name + " / UTM zone " + std::to_string(zone) + "N\"," + geographic_wkt(d) +
           ",PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\"," +
           std::to_string(6 * zone - 183) +
           "],PARAMETER[\"scale_factor\",0.9996],PARAMETER[\"false_easting\",500000],"
           "PARAMETER[\"false_northing\",0],UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]],AXIS[\"Easting\",EAST],"
           "AXIS[\"Northing\",NORTH],AUTHORITY[\"EPSG\",\"" +
           std::to_string(d.utm_north_epsg_base + zone) + "\"]]";
}

// The first record of a module and its field `tag`, or a refusal naming
// what is missing.
struct First {
    std::unique_ptr<iso8211::Module> module;
    iso8211::Record record;
    const iso8211::Field* field = nullptr;
};

First first_field(const NamedModule& m, const char* module_name, const char* tag)
{
    if (m.bytes.view().empty())
        throw failure(std::string("the transfer has no ") + module_name + " module");
    First f;
    f.module = std::make_unique<iso8211::Module>(m.bytes.view(), m.name);
    if (!f.module->next(f.record) || !(f.field = f.record.find(tag)))
        throw failure(m.name + ": no " + tag + " field");
    return f;
}

bool has_subfield(const iso8211::Field& field, const char* label)
{
    if (!field.definition)
        return false;
    for (const auto& s : field.definition->subfields)
        if (s.label == label)
            return true;
    return false;
}

std::string trimmed(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return std::string(text);
}

// Text as XML holds it.
std::string xml_text(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t')
                out += c;
        }
    }
    return out;
}

} // namespace

Georeference read_georeference(const NamedModule& layer_definition, const NamedModule& internal,
                               const NamedModule& external, const NamedModule& raster,
                               const NamedModule& identification)
{
    Georeference g;
    First iref = first_field(internal, "IREF", "IREF");
    First xref = first_field(external, "XREF", "XREF");
    First rsdf = first_field(raster, "RSDF", "RSDF");
    // The first cell's spatial address, in the internal system's units.
    const iso8211::Field* sadr = rsdf.record.find("SADR");
    if (!sadr)
        throw failure(raster.name + ": no SADR field, the first cell's spatial address");
    auto real = [](First& f, const char* label) { return f.module->real(f.record, *f.field, label); };
    const double x = rsdf.module->real(rsdf.record, *sadr, "X"), y = rsdf.module->real(rsdf.record, *sadr, "Y");
    const double east = real(iref, "XORG") + real(iref, "SFAX") * x;
    const double north = real(iref, "YORG") + real(iref, "SFAY") * y;
    const double width = real(iref, "XHRS"), height = real(iref, "YHRS");
    // INTR CE (or none): the address is the centre of the north-west cell,
    // whose corner is half a cell west and north of it; TL: the corner.
    std::string intr;
    First ldef = first_field(layer_definition, "LDEF", "LDEF");
    if (has_subfield(*ldef.field, "INTR"))
        intr = trimmed(ldef.module->text(ldef.record, *ldef.field, "INTR"));
    const bool centre = intr.empty() || intr == "CE";
    g.transform[0] = centre ? east - width / 2 : east;
    g.transform[1] = width;
    g.transform[2] = 0;
    g.transform[3] = centre ? north + height / 2 : north;
    g.transform[4] = 0;
    g.transform[5] = -height;

    const std::string system = trimmed(xref.module->text(xref.record, *xref.field, "RSNM"));
    const std::string datum_code = trimmed(xref.module->text(xref.record, *xref.field, "HDAT"));
    const Datum* datum = nullptr;
    for (const Datum& d : datums)
        if (datum_code == d.code)
            datum = &d;
    if (!datum)
        throw failure(external.name + ": horizontal datum " + iso8211::shown(datum_code) +
                      " is not one this program knows (NAS, NAX, WGC, WGE)");
    if (system == "UTM") {
        const long long zone = xref.module->integer(xref.record, *xref.field, "ZONE");
        if (zone < 1 || zone > 60)
            throw failure(external.name + ": UTM zone " + std::to_string(zone) + " does not exist");
        g.wkt = utm_wkt(*datum, static_cast<int>(zone));
    } else if (system == "GEO") {
        g.wkt = geographic_wkt(*datum);
    } else {
        throw failure(external.name + ": reference system " + iso8211::shown(system) +
                      " is not one this program knows (UTM, GEO)");
    }
    if (!identification.bytes.view().empty()) {
        First iden = first_field(identification, "IDEN", "IDEN");
        if (has_subfield(*iden.field, "TITL"))
            g.title = trimmed(iden.module->text(iden.record, *iden.field, "TITL"));
    }
    return g;
}

std::string pam_sidecar(const Georeference& where, const HeightRange* range, const HeightRange* map_range)
{
    std::string xml = "<PAMDataset>\n  <SRS dataAxisToSRSAxisMapping=\"1,2\">" + xml_text(where.wkt) + "</SRS>\n";
    xml += "  <GeoTransform>";
    for (int k = 0; k < 6; ++k)
        xml += (k ? ", " : " ") + number(where.transform[k]);
    xml += "</GeoTransform>\n";
    if (!where.title.empty() || map_range) {
        xml += "  <Metadata>\n";
        if (!where.title.empty())
            xml += "    <MDI key=\"TITLE\">" + xml_text(where.title) + "</MDI>\n";
        if (map_range)
            xml += "    <MDI key=\"HEIGHT_RANGE\">" + number(map_range->low) + ":" + number(map_range->high) + "</MDI>\n";
        xml += "  </Metadata>\n";
    }
    if (range) {
        // v = 1 + (h - LOW) / scale, so h = offset + v x scale.
        const double scale = heightmap_step(*range), offset = range->low - scale;
        xml += "  <PAMRasterBand band=\"1\">\n    <NoDataValue>0</NoDataValue>\n    <Offset>" + number(offset) +
               "</Offset>\n    <Scale>" + number(scale) + "</Scale>\n    <UnitType>m</UnitType>\n  </PAMRasterBand>\n";
    }
    return xml + "</PAMDataset>\n";
}

std::string raw_header(std::size_t rows, std::size_t columns)
{
    return "BYTEORDER I\nLAYOUT BIL\nNROWS " + std::to_string(rows) + "\nNCOLS " + std::to_string(columns) +
           "\nNBANDS 1\nNBITS 16\nPIXELTYPE UNSIGNEDINT\n";
}
