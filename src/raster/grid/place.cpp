// The datums a grid's place may name.
#include "raster/grid/place.h"

namespace {

const Datum datums[] = {
    {"NAS", "NAD27", "North_American_Datum_1927", "Clarke 1866", 6378206.4, 294.978698213898, 7008, 6267, 4267, 26700},
    {"NAX", "NAD83", "North_American_Datum_1983", "GRS 1980", 6378137, 298.257222101, 7019, 6269, 4269, 26900},
    {"WGC", "WGS 72", "WGS_1972", "WGS 72", 6378135, 298.26, 7043, 6322, 4322, 32200},
    {"WGE", "WGS 84", "WGS_1984", "WGS 84", 6378137, 298.257223563, 7030, 6326, 4326, 32600},
};

} // namespace

const Datum* datum_coded(const std::string& code)
{
    for (const Datum& d : datums)
        if (code == d.code)
            return &d;
    return nullptr;
}

const char* datum_codes()
{
    return "NAS, NAX, WGC, WGE";
}

const VerticalDatum* vertical_datum_coded(const std::string& vdat)
{
    static const VerticalDatum known[] = {
        {"NGVD", "NGVD 1929", "National Geodetic Vertical Datum 1929", 5102, "NGVD29 height (m)", 7968,
         "NGVD29 height (ftUS)", 5702},
        {"NAVD", "NAVD 1988", "North American Vertical Datum 1988", 5103, "NAVD88 height", 5703,
         "NAVD88 height (ftUS)", 6360},
    };
    for (const VerticalDatum& d : known)
        if (vdat.compare(0, 4, d.code) == 0)
            return &d;
    return nullptr;
}

std::string vertical_datum_name(const std::string& vdat)
{
    const VerticalDatum* d = vertical_datum_coded(vdat);
    return d ? d->name : vdat;
}
