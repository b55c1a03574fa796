// The catalogue module read, and a transfer's modules chosen among its files.
#include "cli/transfer_files.h"
#include "platform/failure.h"
#include "sdts/iso8211.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

using failure = Failure;

// ---- The catalogue module ----
//
// Its DDR describes the field CATD, whose subfields (MODN!RCID!NAME!TYPE!
// FILE!...) name in each data record a module (NAME: LDEF, CEL0, ...) and
// the file holding it (FILE).

// The module files the catalogue names, by module name in upper case.
std::vector<std::pair<std::string, std::string>> read_catalogue(const std::string& bytes, const std::string& name)
{
    const failure not_a_catalogue(name + ": not a catalogue module this program can read");
    std::unique_ptr<iso8211::Module> module;
    try {
        module = std::make_unique<iso8211::Module>(bytes, name);
    } catch (const Failure&) {
        throw not_a_catalogue;
    }
    const iso8211::FieldDefinition* catd = module->definition("CATD");
    auto has = [catd](const char* label) {
        return std::any_of(catd->subfields.begin(), catd->subfields.end(),
                           [label](const iso8211::SubfieldDefinition& s) { return s.label == label; });
    };
    if (!catd || !has("NAME") || !has("FILE"))
        throw not_a_catalogue;
    std::vector<std::pair<std::string, std::string>> modules;
    iso8211::Record record;
    for (;;) {
        try {
            if (!module->next(record))
                break;
            const iso8211::Field* field = record.find("CATD");
            if (!field)
                continue;
            std::string module_name(module->text(record, *field, "NAME"));
            for (char& c : module_name)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            modules.emplace_back(module_name, std::string(module->text(record, *field, "FILE")));
        } catch (const Failure&) {
            throw failure(name + ": the catalogue module is damaged after " + std::to_string(modules.size()) +
                          " records");
        }
    }
    return modules;
}

// ---- Choosing the two modules among a transfer's files ----

std::string join_two(const std::vector<std::string>& names)
{
    return names[0] + " and " + names[1];
}

std::vector<std::string> ending_in(const Listing& files, const std::string& tail)
{
    std::vector<std::string> found;
    for (const std::string& f : files)
        if (ends_with_nocase(f, tail))
            found.push_back(f);
    return found;
}

namespace {

// The one file whose name is `wanted` but for case.
std::string matching(const Listing& files, const std::string& wanted, const std::string& catalogue)
{
    std::vector<std::string> found;
    for (const std::string& f : files)
        if (lower_case(base_name(f)) == lower_case(wanted))
            found.push_back(f);
    if (found.empty())
        throw failure(catalogue + " names " + wanted + ", which is not in the transfer");
    if (found.size() > 1)
        throw failure("two files stand for " + wanted + ": " + join_two(found));
    return found[0];
}

std::string the_one(const Listing& files, const std::string& tail, const char* what)
{
    std::vector<std::string> found = ending_in(files, tail);
    if (found.empty())
        throw failure(std::string("no ") + what + " (a file whose name ends in " + tail + ")");
    if (found.size() > 1)
        throw failure(std::string("two ") + what + "s, " + join_two(found));
    return found[0];
}

// The modules that place a grid on the Earth, for the sidecars.
const char* const spatial_modules[] = {"IREF", "XREF", "RSDF", "IDEN"};

} // namespace

// The modules' names among `files`: as the catalogue names them, or, in a
// transfer without one, the one file of each ending. The schema (DDSH) may
// be missing: a 30 m transfer's samples are BI16 in metres without it.
void choose_modules(const Listing& files, const std::string* catalogue_bytes, const std::string& catalogue_name,
                    Transfer& t)
{
    if (!catalogue_bytes) {
        t.files["LDEF"] = the_one(files, "ldef.ddf", "layer-definition module");
        t.files["CEL0"] = the_one(files, "cel0.ddf", "cell-values module");
        std::vector<std::string> schemas = ending_in(files, "ddsh.ddf");
        if (schemas.size() == 1)
            t.files["DDSH"] = schemas[0];
        for (const char* module : spatial_modules) {
            std::vector<std::string> found = ending_in(files, lower_case(module) + ".ddf");
            if (found.size() == 1)
                t.files[module] = found[0];
        }
        return;
    }
    std::string ldef_file, cel0_file, ddsh_file;
    std::map<std::string, std::string> spatial;
    for (const auto& [module, file] : read_catalogue(*catalogue_bytes, catalogue_name)) {
        for (auto [wanted, into] : {std::pair{"LDEF", &ldef_file}, std::pair{"CEL0", &cel0_file},
                                    std::pair{"DDSH", &ddsh_file}})
            if (module == wanted && into->empty())
                *into = file;
        // The modules a sidecar needs, where the transfer holds them.
        for (const char* wanted : spatial_modules)
            if (module == wanted && !spatial.count(module))
                try {
                    spatial[module] = matching(files, file, catalogue_name);
                } catch (const failure&) {
                }
    }
    for (const auto& [file, module] : {std::pair{&ldef_file, "LDEF"}, std::pair{&cel0_file, "CEL0"}})
        if (file->empty())
            throw failure(catalogue_name + " names no " + module + " module");
    t.files = spatial;
    t.files["LDEF"] = matching(files, ldef_file, catalogue_name);
    t.files["CEL0"] = matching(files, cel0_file, catalogue_name);
    if (!ddsh_file.empty())
        t.files["DDSH"] = matching(files, ddsh_file, catalogue_name);
}
