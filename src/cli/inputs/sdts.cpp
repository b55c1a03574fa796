// An SDTS DEM transfer as an input: a folder of its modules, found through
// its catalogue module or by their names, from any one of its module files,
// or among an archive's members; its grid read from LDEF, DDSH and CEL0, its
// place from IREF, XREF, RSDF, IDEN and LDEF.
#include "cli/inputs/rows.h"
#include "platform/file_names.h"
#include "sdts/georeference.h"
#include "sdts/iso8211.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace fs = std::filesystem;
using failure = Failure;

namespace {

std::string catalogue_too_large(const std::string& name)
{
    return name + " is larger than any catalogue module (1 MiB)";
}

bool placing_part(const std::string& part)
{
    return part == "IREF" || part == "XREF" || part == "RSDF" || part == "IDEN";
}

// The image's name: what the two modules' names share at their start
// (1107LDEF.DDF and 1107CEL0.DDF: 1107), or else (nothing shared, or a
// control character in it) the transfer's own name up to its first dot.
std::string image_stem(const std::string& ldef, const std::string& cel0, const std::string& source)
{
    const std::string a = base_name(ldef), b = base_name(cel0);
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && std::tolower(static_cast<unsigned char>(a[n])) ==
                                                std::tolower(static_cast<unsigned char>(b[n])))
        ++n;
    const std::string stem = b.substr(0, n);
    if (names_no_file(stem) || std::any_of(stem.begin(), stem.end(), is_control))
        return own_stem(source);
    return stem;
}

// The name before the module's own: 1107 in 1107LDEF.DDF, which every
// module of that transfer starts with.
std::string transfer_prefix(const std::string& module_file)
{
    const std::size_t code = std::string("LDEF.DDF").size();
    return module_file.size() > code && ends_with_nocase(module_file, ".ddf")
               ? module_file.substr(0, module_file.size() - code)
               : std::string();
}

// The folder's catalogue module, if any, with its bytes. For a module file
// named as the transfer (`module_file`), the catalogue that names that file:
// a folder may hold several transfers.
std::string folder_catalogue(const fs::path& folder, const Listing& files, const std::string* module_file,
                             std::string& bytes)
{
    std::vector<std::string> catalogues = ending_in(files, "catd.ddf");
    std::map<std::string, std::string> read;
    auto bytes_of = [&](const std::string& catalogue) -> const std::string& {
        if (!read.count(catalogue)) {
            std::string& into = read[catalogue];
            into = read_file_start(name_of(folder / path_of(catalogue)), largest_catalogue + 1);
            if (into.size() > largest_catalogue)
                throw failure(catalogue_too_large(catalogue));
        }
        return read[catalogue];
    };
    if (module_file)
        std::erase_if(catalogues, [&](const std::string& catalogue) {
            try {
                const auto modules = read_catalogue(bytes_of(catalogue), catalogue);
                return std::none_of(modules.begin(), modules.end(), [&](const auto& module) {
                    return lower_case(module.second) == lower_case(*module_file);
                });
            } catch (const failure&) {
                return true; // a catalogue that cannot be read names nothing
            }
        });
    if (catalogues.size() > 1)
        throw failure("two catalogue modules, " + join_two(catalogues) + " (name one: " +
                      name_of(folder / path_of(catalogues[0])) + ")");
    if (catalogues.empty())
        return "";
    bytes = bytes_of(catalogues[0]);
    return catalogues[0];
}

// Whether the bytes start an ISO 8211 module that describes a catalogue's
// field CATD. Throws when they start no module.
bool defines_catalogue(const std::string& head, const std::string& name)
{
    const iso8211::Module module(head, name);
    return module.definition("CATD") != nullptr;
}

// The modules among the folder's files, as the catalogue (or, without one,
// their names) gives them, as paths in the folder.
void chosen_in(const fs::path& folder, const Listing& files, const std::string& catalogue, const std::string& bytes,
               const std::string& source, Transfer& t)
{
    choose_modules(files, catalogue.empty() ? nullptr : &bytes, catalogue, t);
    auto in_folder = [&folder](const std::string& file) { return name_of(folder / path_of(file)); };
    if (!catalogue.empty())
        t.index = in_folder(catalogue);
    for (auto& [part, file] : t.files)
        file = in_folder(file);
    t.stem = image_stem(t.file("LDEF"), t.file("CEL0"), source);
}

bool held_in(const Listing& files)
{
    return !ending_in(files, "ldef.ddf").empty() || !ending_in(files, "catd.ddf").empty();
}

bool in_folder(const fs::path& folder, const Listing& files, Transfer& t, bool must)
{
    std::string bytes;
    const std::string catalogue = folder_catalogue(folder, files, nullptr, bytes);
    if (!must && catalogue.empty() && ending_in(files, "ldef.ddf").empty())
        return false;
    chosen_in(folder, files, catalogue, bytes, t.source, t);
    return true;
}

bool from_file(const std::string& source, const std::string& head, Transfer& t)
{
    bool catalogue_module;
    try {
        catalogue_module = defines_catalogue(head, source);
    } catch (const failure&) {
        return false; // no module: why_not() says why, where its name says it is one
    }
    const fs::path path = path_of(source);
    const fs::path folder = path.parent_path();
    const std::string own_name = name_of(path.filename());
    std::string catalogue, bytes;
    Listing files;
    if (catalogue_module) {
        if (head.size() > largest_catalogue)
            throw failure("larger than any catalogue module (1 MiB)");
        files = folder_listing(folder.empty() ? fs::path(".") : folder);
        catalogue = own_name;
        bytes = head;
    } else {
        // Another module of a transfer: the transfer in its folder that
        // the module belongs to, through the catalogue that names it or,
        // without one, among the files whose names start as its own.
        const std::string prefix = transfer_prefix(own_name);
        files = folder_listing(folder.empty() ? fs::path(".") : folder);
        catalogue = folder_catalogue(folder, files, &own_name, bytes);
        if (catalogue.empty())
            std::erase_if(files, [&](const std::string& f) {
                return lower_case(f).compare(0, prefix.size(), lower_case(prefix)) != 0;
            });
    }
    chosen_in(folder, files, catalogue, bytes, source, t);
    return true;
}

// The module reader's reason ("NAME: why"), without the name the batch
// shows before it.
std::string why_not(const std::string& source, const std::string& head)
{
    if (!ends_with_nocase(name_of(path_of(source).filename()), ".ddf"))
        return "";
    std::string not_a_module;
    try {
        defines_catalogue(head, source);
    } catch (const failure& f) {
        not_a_module = f.what();
    }
    return not_a_module.compare(0, source.size() + 2, source + ": ") == 0 ? not_a_module.substr(source.size() + 2)
                                                                          : not_a_module;
}

MemberUse member_use(const std::string& member, const ArchiveFound& found)
{
    if (ends_with_nocase(member, "catd.ddf")) {
        if (!found.index.empty())
            throw failure("two catalogue modules, " + found.index + " and " + member);
        return MemberUse::index;
    }
    return ends_with_nocase(member, ".ddf") ? MemberUse::part : MemberUse::other;
}

bool in_archive(const std::string& source, const ArchiveFound& found, Transfer& t, bool must)
{
    if (!must && found.index.empty() && ending_in(found.members, "ldef.ddf").empty())
        return false;
    t.index = found.index;
    choose_modules(found.members, found.index.empty() ? nullptr : &found.index_bytes, found.index, t);
    t.stem = image_stem(t.file("LDEF"), t.file("CEL0"), source);
    return true;
}

Placement placement_of(const TransferModules& m)
{
    return read_placement(m.part("LDEF"), m.part("IREF"), m.part("XREF"), m.part("RSDF"), m.part("IDEN"));
}

GeoreferencedGrid read_grid(const Transfer&, TransferModules& m, bool placing)
{
    HeightGrid grid = read_elevation_grid(m.part("LDEF"), m.part("CEL0"), m.part("DDSH"), m.threads);
    return {std::move(grid), placing ? placement_of(m) : Placement{}};
}

// Its place alone: the cell values never read, LDEF and DDSH giving the
// grid's size and form besides.
GeoreferencedGrid read_shape(const Transfer& t, TransferModules& m)
{
    read_modules(t, true, m, false);
    const TransferModules& read = m;
    return read_shape_and_placement(read.part("LDEF"), read.part("DDSH"), read.part("IREF"), read.part("XREF"),
                                    read.part("RSDF"), read.part("IDEN"));
}

} // namespace

const InputFormat sdts_input{
    {"LDEF", "CEL0", "DDSH", "IDEN", "IREF", "RSDF", "XREF"},
    "CEL0",
    placing_part,
    nullptr,
    held_in,
    in_folder,
    from_file,
    why_not,
    member_use,
    catalogue_too_large,
    in_archive,
    nullptr,
    read_grid,
    read_shape, // its place, and its shape, from the small modules that place it
    false,
};
