// The plan of a batch, before anything is written: every transfer found,
// its image and sidecars named, and the checks that keep the run from
// writing over its inputs, over its own outputs twice, or over what is not
// a regular file.
#ifndef QUORVEL_PLAN_H
#define QUORVEL_PLAN_H

#include "cli/command_line.h"
#include "output/conversion.h"
#include "platform/files.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A path's spelling for telling two of them apart: absolute, with no . or ..
// and the links of the part that exists resolved.
std::string identity(const std::string& name);

// The image's format, for a batch and a mosaic alike, from -f, the name of
// the image (with one transfer -o NAME, or --mosaic NAME) and the engine:
// a name ending in a format's extension chooses it when -f does not, and
// contradicts an -f that says another (but -f preview takes any NAME.png);
// for an engine, its own format unless -f or the name says (Unity's .raw
// is r16), and a name without an extension takes the format's. Then the
// options that do not go with the format. "" when it is settled, else the
// usage error's text.
std::string settle_format(Options& options);

// With one transfer, -o names the image file when it is a file already or a
// name ending in the format's extension (.tga, .png, .r16, .tif,
// .preview.png; a preview also .png); anything else is the folder for the
// image. With several, a name ending in any image format's extension is
// taken for an image file all the same: a folder of that name would
// surprise.
bool names_an_image(const std::string& path, ImageFormat format, bool several);

// A name the run writes (an image, or a sidecar written or removed beside
// it), as the checks of the plan know it.
struct OutputName {
    std::string name; // as given
    std::string key;  // the file written to, resolved, in lower case
    bool exists = false, regular = false;
    FileIdentity identity;
};

// A transfer of the run, its modules found and its image named, and what
// the run is to do with it: convert it, leave it to an earlier name of the
// same transfer, or say why it fails.
struct Planned {
    enum class Outcome { convert, duplicate, fails };
    Outcome outcome = Outcome::convert;
    std::string why;                  // with Outcome::fails
    bool of_its_files = false;        // why: its image or a sidecar, not the transfer
    std::size_t copy_of = 0;          // with Outcome::duplicate: the transfer (its index) converted for it
    std::optional<Transfer> transfer; // as found; empty when it could not be
    Heights heights;                  // with --range=all, its grid's extremes
    std::string image;
    std::vector<OutputName> outputs;  // the image, then its sidecars' names
    std::optional<std::vector<std::uint64_t>> fingerprint; // its modules' bytes, when compared with another's
    std::vector<FileIdentity> inputs; // the files it reads: its modules, or its archive

    bool converts() const { return outcome == Outcome::convert; }
    void fails(std::string reason)
    {
        outcome = Outcome::fails;
        why = std::move(reason);
    }
};

// `image_file` is the image's name given by -o, or ""; otherwise the image
// goes into `folder` ("" for the current one), resolved as `folder_identity`.
Planned planned(const std::string& source, const std::string& image_file, const std::string& folder,
                const std::string& folder_identity, ImageFormat format);

// Before anything is written: a transfer named twice (a folder and its
// catalogue module, say) is converted once; two transfers that would write
// one file (an image or a sidecar) both fail, as does one whose image or
// sidecar would be written over an input of the run, over standard output
// or error, over another file of its own set, or over what is not a
// regular file. The others are converted. With `one_image` (a mosaic, whose
// transfers all go into one image) only the same files named twice are one
// transfer, and the image is checked against the inputs (a fault of the
// image or its sidecar `of_its_files`, alike in every transfer).
void check_plan(std::vector<Planned>& plan, const std::vector<std::string>& transfers, bool one_image = false);

#endif
