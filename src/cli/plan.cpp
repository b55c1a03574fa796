// The plan of a batch and its checks.
#include "cli/plan.h"
#include "cli/engine_import.h"
#include "cli/job.h"
#include "cli/report.h"
#include "output/formats.h"
#include "platform/image_file.h"
#include "platform/file_names.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// `written` is the name spelt from the output folder's identity.
OutputName output_name(const std::string& name, const std::string& written)
{
    OutputName o;
    o.name = name;
    // The file written is the one the name's links lead to; in the same
    // folder by any spelling and in any case, it is the same file on the
    // systems and file systems that ignore case.
    o.key = lower_case(identity(link_target(written)));
    o.exists = identify_file(written, o.identity, o.regular);
    return o;
}

// Whether the files `a` and `b` hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b)
{
    std::error_code unknown;
    if (fs::file_size(path_of(a), unknown) != fs::file_size(path_of(b), unknown) || unknown)
        return false;
    std::ifstream first(path_of(a), std::ios::binary), second(path_of(b), std::ios::binary);
    std::vector<char> x(1 << 16), y(1 << 16);
    while (first && second) {
        first.read(x.data(), static_cast<std::streamsize>(x.size()));
        second.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (first.gcount() != second.gcount() || !std::equal(x.begin(), x.begin() + first.gcount(), y.begin()))
            return false;
    }
    return first.eof() && second.eof();
}

} // namespace

// A path's spelling for telling two of them apart: absolute, with no . or ..
// and the links of the part that exists resolved.
std::string identity(const std::string& name)
{
    const fs::path p = path_of(name);
    std::error_code unresolved;
    fs::path resolved = fs::weakly_canonical(p, unresolved);
    return name_of(unresolved ? fs::absolute(p).lexically_normal() : resolved);
}

std::string settle_format(Options& options)
{
    const bool mosaic = !options.mosaic.empty();
    if (mosaic || (options.transfers.size() == 1 && !options.output.empty())) {
        std::string& name = mosaic ? options.mosaic : options.output;
        const std::string option = mosaic ? "--mosaic " : "-o ";
        const bool engine = options.engine != Options::Engine::none;
        // Unity's file picker lists .raw, which is r16.
        const bool unity_raw = options.engine == Options::Engine::unity && ends_with_nocase(name, ".raw");
        if (engine && !options.format_given)
            options.format = unity_raw                    ? ImageFormat::r16
                             : format_by_extension(name) ? format_by_extension(name)->id
                                                         : engine_format(options.engine);
        if (engine && path_of(name).extension().empty())
            name += extension_of(options.format);
        const std::string shown = printable(name);
        if (options.format_given && may_name_image_of(name, options.format)) {
            // -f preview -o NAME.png: the name as given
        } else if (unity_raw) {
            // r16 as Unity names it
        } else if (const Format* named = format_by_extension(name)) {
            if (options.format_given && named->id != options.format)
                return option + shown + " names a " + named->name + " image, but -f says " +
                       format_of(options.format).name;
            options.format = named->id;
        } else if (mosaic) {
            if (!options.format_given)
                return "--mosaic " + shown + " ends in none of the formats' extensions " +
                       format_extensions_listed() + ": name the format with -f";
        } else {
            // An existing regular file that does not end in the format's
            // extension is nobody's image to replace.
            std::error_code absent;
            if (fs::is_regular_file(fs::status(path_of(name), absent)))
                return "-o " + shown + " is a file that is not a " + extension_of(options.format) +
                       " image; name a folder, or an image file ending in " + extension_of(options.format);
        }
        if (engine)
            if (const std::string refusal = engine_refusal(options); !refusal.empty())
                return refusal;
    }
    const Format& format = format_of(options.format);
    if (options.ranged && !takes_range(format))
        return std::string("-r maps heights onto an image's values, but ") + format.name +
               " holds the heights as they are";
    if (options.z_factor_given && format.kind != FormatKind::picture)
        return "--zfactor raises the relief a preview is shaded by: it goes with -f preview";
    return "";
}

bool names_an_image(const std::string& path, ImageFormat format, bool several)
{
    std::error_code absent;
    if (fs::exists(path_of(path), absent))
        return !fs::is_directory(path_of(path), absent);
    if (!several)
        return may_name_image_of(path, format);
    return format_by_extension(path) != nullptr;
}

// `image_file` is the image's name given by -o, or ""; otherwise the image
// goes into `folder` ("" for the current one), resolved as `folder_identity`.
Planned planned(const std::string& source, const std::string& image_file, const std::string& folder,
                const std::string& folder_identity, ImageFormat format)
{
    Planned p;
    try {
        p.transfer = find_transfer(source);
    } catch (const std::bad_alloc&) {
        p.fails("not enough memory to convert it");
        return p;
    } catch (const std::exception& e) {
        p.fails(e.what());
        return p;
    }
    const std::string name = p.transfer->stem + extension_of(format);
    p.image = !image_file.empty() ? image_file : folder.empty() ? name : name_of(path_of(folder) / path_of(name));
    const std::string written =
        image_file.empty() ? name_of(path_of(folder_identity) / path_of(name)) : image_file;
    p.outputs.push_back(output_name(p.image, written));
    const std::vector<std::string> shown = sidecar_names(p.image, format), spelt = sidecar_names(written, format);
    for (std::size_t k = 0; k < shown.size(); ++k)
        p.outputs.push_back(output_name(shown[k], spelt[k]));
    const Transfer& t = *p.transfer;
    std::vector<std::string> inputs;
    if (t.archive) {
        inputs = {source};
    } else {
        for (const auto& [part, file] : t.files)
            inputs.push_back(file);
        if (!t.index.empty())
            inputs.push_back(t.index);
    }
    for (const std::string& input : inputs) {
        FileIdentity id;
        bool regular;
        if (identify_file(input, id, regular))
            p.inputs.push_back(id);
    }
    return p;
}

namespace {

// What a transfer's modules hold, to tell two copies of one transfer (a
// folder and its zip, a .tar.gz and a .tar.zst of it) from two transfers:
// each module's size and two 64-bit hashes of its bytes, by module. Read
// one transfer at a time, so that no two hold the run's memory at once; a
// transfer that cannot be read has none, and is like no other.
std::vector<std::uint64_t> fingerprint(Planned& p)
{
    if (p.fingerprint)
        return *p.fingerprint;
    std::vector<std::uint64_t> print;
    Converted read = guarded([&] {
        TransferModules m;
        read_modules(*p.transfer, true, m);
        for (const auto& [part, module] : m.parts) {
            const std::string_view bytes = module.bytes.view();
            std::uint64_t fnv = 0xcbf29ce484222325u;
            for (unsigned char c : bytes)
                fnv = (fnv ^ c) * 0x100000001b3u;
            print.insert(print.end(), {bytes.size(), fnv, std::hash<std::string_view>{}(bytes)});
        }
        return Converted{};
    });
    if (!read.failure.empty())
        print = {reinterpret_cast<std::uintptr_t>(&p)};
    p.fingerprint = print;
    return print;
}

} // namespace

// Before anything is written: a transfer named twice (a folder and its
// catalogue module, say) is converted once; two transfers that would write
// one file (an image or a sidecar) both fail, as does one whose image or
// sidecar would be written over an input of the run, over standard output
// or error, over another file of its own set, or over what is not a
// regular file. The others are converted.
void check_plan(std::vector<Planned>& plan, const std::vector<std::string>& transfers, bool one_image)
{
    std::map<FileIdentity, const char*> inputs;
    for (const Planned& p : plan)
        for (const FileIdentity& id : p.inputs)
            inputs.emplace(id, "an input of this run");
    for (auto [descriptor, what] : {std::pair{1, "this run's standard output"}, std::pair{2, "its standard error"}}) {
        FileIdentity id;
        if (identify_descriptor(descriptor, id))
            inputs.emplace(id, what);
    }
    auto kind = [](std::size_t k) { return k == 0 ? "the image " : "the sidecar "; };
    // The same files making the same image: hard-linked modules of two
    // transfers of other names are two transfers.
    std::map<std::pair<std::vector<FileIdentity>, std::string>, std::size_t> transfers_seen;
    std::map<std::string, std::vector<std::size_t>> writers; // by the image's key
    std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> files; // every name's key: (transfer, file)
    for (std::size_t i = 0; i < plan.size(); ++i) {
        Planned& p = plan[i];
        if (!p.converts())
            continue;
        if (auto [seen, first] = transfers_seen.emplace(std::pair{p.inputs, p.outputs[0].key}, i);
            !first && !p.inputs.empty()) {
            p.outcome = Planned::Outcome::duplicate; // the same files as an earlier transfer: converted there
            p.copy_of = seen->second;
            continue;
        }
        writers[p.outputs[0].key].push_back(i);
        for (std::size_t k = 0; k < p.outputs.size() && p.why.empty(); ++k) {
            const OutputName& o = p.outputs[k];
            auto input = o.exists ? inputs.find(o.identity) : inputs.end();
            if (input != inputs.end())
                p.why = kind(k) + o.name + " would be written over " + input->second;
            else if (o.exists && !o.regular)
                p.why = kind(k) + o.name + " is not a regular file";
            for (std::size_t j = 0; j < k && p.why.empty(); ++j)
                if (p.outputs[j].key == o.key)
                    p.why = kind(k) + o.name + " would be written over " + (j == 0 ? "its image " : "its sidecar ") +
                            p.outputs[j].name;
            p.of_its_files = !p.why.empty();
        }
    }
    if (one_image) {
        for (Planned& p : plan)
            if (p.converts() && !p.why.empty())
                p.outcome = Planned::Outcome::fails;
        return;
    }
    for (auto& [key, indexes] : writers) {
        // A second download of the same archive (a browser's "3001.DEM.SDTS
        // (1).TAR.GZ"): the same transfer, converted once.
        std::vector<std::size_t> kept;
        for (std::size_t i : indexes) {
            const auto again = std::find_if(kept.begin(), kept.end(), [&](std::size_t k) {
                if (plan[i].transfer->archive && plan[k].transfer->archive && same_bytes(transfers[i], transfers[k]))
                    return true;
                return fingerprint(plan[i]) == fingerprint(plan[k]);
            });
            if (again != kept.end()) {
                plan[i].outcome = Planned::Outcome::duplicate;
                plan[i].copy_of = *again;
            } else {
                kept.push_back(i);
            }
        }
        indexes = kept;
    }
    // Two transfers that would write one file: an image, or a sidecar beside
    // another's image.
    for (std::size_t i = 0; i < plan.size(); ++i)
        if (plan[i].converts())
            for (std::size_t k = 0; k < plan[i].outputs.size(); ++k)
                files[plan[i].outputs[k].key].emplace_back(i, k);
    for (auto& [key, writing] : files) {
        std::set<std::size_t> by;
        for (auto [i, k] : writing)
            by.insert(i);
        if (by.size() < 2)
            continue;
        for (auto [i, k] : writing) {
            const std::size_t other = *by.begin() == i ? *std::next(by.begin()) : *by.begin();
            if (plan[i].why.empty())
                plan[i].why = (k == 0 ? "its image " : "its sidecar ") + plan[i].outputs[k].name +
                              " would also be written by " + transfers[other];
        }
    }
    for (Planned& p : plan)
        if (p.converts() && !p.why.empty())
            p.outcome = Planned::Outcome::fails;
}
