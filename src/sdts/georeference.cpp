// A transfer's georeference read from its spatial modules by name.
#include "sdts/georeference.h"
#include "platform/failure.h"
#include "sdts/iso8211.h"

#include <cmath>
#include <cstdio>
#include <memory>

using failure = Failure;

namespace {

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

} // namespace

namespace {

Georeference georeference_of(const NamedModule& layer_definition, const NamedModule& internal,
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
    // Every number of the placement finite, as it is read: strtod takes
    // "nan", "inf" and 1e400 (infinite) as numbers.
    auto finite = [](double v, const char* module, const char* label) {
        if (!std::isfinite(v))
            throw failure(std::string(module) + " " + label + " is " + number_text(v));
        return v;
    };
    auto real = [&](First& f, const char* label) { return finite(f.module->real(f.record, *f.field, label), "IREF", label); };
    const double x = finite(rsdf.module->real(rsdf.record, *sadr, "X"), "RSDF SADR", "X"),
                 y = finite(rsdf.module->real(rsdf.record, *sadr, "Y"), "RSDF SADR", "Y");
    // Read in turn, so that the first of them not finite is the one named.
    const double scale_x = real(iref, "SFAX"), scale_y = real(iref, "SFAY");
    const double origin_x = real(iref, "XORG"), origin_y = real(iref, "YORG");
    const double width = real(iref, "XHRS"), height = real(iref, "YHRS");
    const double east = origin_x + scale_x * x;
    const double north = origin_y + scale_y * y;
    // INTR CE (or none): the address is the centre of the north-west cell,
    // whose corner is half a cell west and north of it; TL: the corner.
    std::string intr;
    First ldef = first_field(layer_definition, "LDEF", "LDEF");
    if (has_subfield(*ldef.field, "INTR"))
        intr = trimmed(ldef.module->text(ldef.record, *ldef.field, "INTR"));
    const bool centre = intr.empty() || intr == "CE";
    g.west = centre ? east - width / 2 : east;
    g.north = centre ? north + height / 2 : north;
    g.cell_width = width;
    g.cell_height = height;

    const std::string system = trimmed(xref.module->text(xref.record, *xref.field, "RSNM"));
    const std::string datum_code = trimmed(xref.module->text(xref.record, *xref.field, "HDAT"));
    const Datum* datum = datum_coded(datum_code);
    if (!datum)
        throw failure(external.name + ": horizontal datum " + iso8211::shown(datum_code) +
                      " is not one this program knows (" + datum_codes() + ")");
    g.datum = datum;
    if (system == "UTM") {
        const long long zone = xref.module->integer(xref.record, *xref.field, "ZONE");
        if (zone < 1 || zone > 60)
            throw failure(external.name + ": UTM zone " + std::to_string(zone) + " does not exist");
        g.utm_zone = static_cast<int>(zone);
    } else if (system != "GEO") {
        throw failure(external.name + ": reference system " + iso8211::shown(system) +
                      " is not one this program knows (UTM, GEO)");
    }
    check_spacing(width, g.geographic(), "IREF XHRS");
    check_spacing(height, g.geographic(), "IREF YHRS");
    check_corner(g, "IREF XORG + SFAX x RSDF SADR X", "IREF YORG + SFAY x RSDF SADR Y");
    // The heights' vertical datum, where XREF names one; a VATT damaged
    // leaves it unnamed, not the grid unplaced.
    if (const iso8211::Field* vatt = xref.record.find("VATT"); vatt && has_subfield(*vatt, "VDAT")) {
        try {
            g.vertical_datum = trimmed(xref.module->text(xref.record, *vatt, "VDAT"));
        } catch (const Failure&) {
        }
    }
    if (!identification.bytes.view().empty()) {
        First iden = first_field(identification, "IDEN", "IDEN");
        if (has_subfield(*iden.field, "TITL"))
            g.title = trimmed(iden.module->text(iden.record, *iden.field, "TITL"));
    }
    return g;
}

} // namespace

Placement read_placement(const NamedModule& layer_definition, const NamedModule& internal, const NamedModule& external,
                         const NamedModule& raster, const NamedModule& identification)
{
    Placement p;
    // A transfer without its georeferencing modules, as many are, is
    // answered without an exception (the first throw in a process costs
    // about as much as converting a small transfer), with the words of the
    // first check below.
    if (internal.bytes.view().empty()) {
        p.why_not = "the transfer has no IREF module";
        return p;
    }
    try {
        p.where = georeference_of(layer_definition, internal, external, raster, identification);
    } catch (const Failure& f) {
        p.why_not = f.what();
    }
    return p;
}

GeoreferencedGrid read_shape_and_placement(const NamedModule& layer_definition, const NamedModule& schema,
                                           const NamedModule& internal, const NamedModule& external,
                                           const NamedModule& raster, const NamedModule& identification)
{
    return {read_grid_shape(layer_definition, schema),
            read_placement(layer_definition, internal, external, raster, identification)};
}
