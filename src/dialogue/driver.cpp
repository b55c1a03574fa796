// Conversion driver: the run sequence, the console dialogue and the opening
// of the three files.
#include "platform/console.h"
#include "platform/signals.h"
#include "dialogue/quorvel.h"
#include "platform/file_names.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// The readers take their bytes from a block of this size, the image goes out
// through a buffer of this size.
constexpr std::size_t file_buffer_bytes = 1 << 18;

// What each name is, in the messages about it.
const char layer_definition[] = "layer-definition module";
const char cell_values[] = "cell-values module";

// A file name ends at its first NUL byte: a name holding one names no file.
const char holds_nul[] = "the name holds a NUL byte, which no file name can";

bool is_directory(const std::string& name)
{
    std::error_code absent;
    return std::filesystem::is_directory(name, absent);
}

// A name that exists and is neither a regular file nor a folder.
bool names_a_device(const std::string& name)
{
    std::error_code absent;
    const std::filesystem::file_status status = std::filesystem::status(name, absent);
    return std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
           !std::filesystem::is_directory(status);
}

} // namespace

int quorvel::screen_error = 0;

quorvel::memory_input::memory_input(const std::string& bytes)
{
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
}

quorvel::quorvel(Io io_)
    : io(io_), read_buffer(file_buffer_bytes), write_buffer(file_buffer_bytes)
{
    highByte = 0;
    lowByte = 0;
    max_elevation = 0;
    min_elevation = 9000;
    Write_Banner();
    ContainerFunction();
}

void quorvel::ContainerFunction()
{
    Open_ldef_ForInput(infile1, ldef_fileBuffer);
    if (!open_input(infile1, ldef_fileBuffer))
        throw failure(ldef_fileBuffer + ": cannot open the layer-definition module");
    get_rows_cols2();
    setup_array(nrows, ncols);
    strip_cel0_ddr();
    for (row_index = 0; row_index < nrows; ++row_index)
        get_data(row_index);
    expect_end_of_module();
    rows_in_place();
    close_input(infile1);

    io.out << "\nmax_elevation is:  " << max_elevation << "\nmin_elevation is:  " << min_elevation << "\n\n";
    get_slope(max_elevation, min_elevation);
    process_array(colormap_slope, colormap_intercept);

    OpenForOutput(outfile1, outfileBuffer);
    errno = 0;
    WriteHeaderData(outfile1, nrows, ncols);
    io.out << "nrows is:  " << nrows << "\nncols is:  " << ncols << '\n';
    Write_to_File(outfile1, nrows, ncols, processed_array);
    finish_output();
}

quorvel::~quorvel()
{
    close_input(infile1);
    close_output(outfile1);
    rows_in_place();
    de_allocate(raw_array, nrows);
    de_allocate2(processed_array, nrows);
    de_allocate2(mirror_array, nrows);
    wait_for_key("Press any key to continue\n");
    io.out << "Done\n";
    flush_screen();
}

void quorvel::Write_Banner()
{
    io.out << "\t*************************************************\n"
              "\t*                                               *\n"
              "\t*           Welcome to QUORVEL.                *\n"
              "\t*                                               *\n"
              "\t*                                               *\n"
              "\t*   The program accepts as input 7.5' SDTS DEM  *\n"
              "\t*   files (1:24000 scale) and converts them to  *\n"
              "        *   24-bit TGA files.                           *\n"
              "        *   Input files should be of the                *\n"
              "\t*   form: 'xxxxldef.ddf' and 'xxxxcel0.ddf'.    *\n"
              "        *   These files are two of 18 .ddf files        *\n"
              "\t*   that result after downloading and unzipping *\n"
              "        *   the SDTS DEM profile. Follow the prompts    *\n"
              "        *   to create the TGA file.                     *\n"
              "\t*                                               *\n"
              "\t*   This program was revised 7/15/01 to accept  *\n"
              "\t*   the new SDTS file format.  The program will *\n"
              "\t*   currently handle only the smaller           *\n"
              "\t*   (30m posting) SDTS DEM file. This file      *\n"
              "\t*   should be ~350KB in size.                   *\n"
              "\t*                                               *\n"
              "\t*************************************************\n"
              "\n";
    wait_for_key("  Press any key to continue\n");
}

void quorvel::Open_ldef_ForInput(std::istream& someFile, std::string& somefileBuffer)
{
    ask_until_open(someFile, somefileBuffer,
                   "\n\nInput the SDTS ldef.ddf module.\n\n"
                   "\nThe correct file will look like 'xxxxldef.ddf'\n"
                   "\nNote 'el' not 'one'\n",
                   "for example: c:\\7018ldef.ddf\n\n", layer_definition);
}

void quorvel::OpenForInput(std::istream& someFile, std::string& somefileBuffer)
{
    ask_until_open(someFile, somefileBuffer,
                   "\n\nInput the SDTS cel0.ddf module.\n\n"
                   "\nThe correct file will look like 'xxxxcel0.ddf'\n"
                   "\nNote 'zero' not 'oh'\n",
                   "for example: c:\\7018cel0.ddf\n\n", cell_values);
}

// The two input prompts: ask until the file opens, then close it again (the
// caller opens it once more itself).
void quorvel::ask_until_open(std::istream& someFile, std::string& buffer, const char* head, const char* example,
                             const char* what)
{
    for (;;) {
        io.out << head << "...where the 'xxxx' part should be four digits.\n"
                          "Please type in the complete file name including the directory path\n"
               << example;
        read_name(buffer, what);
        std::string why;
        if (open_input(someFile, buffer, &why))
            break;
        cannot_open(buffer, what, why);
    }
    close_input(someFile);
}

void quorvel::OpenForOutput(std::ostream& otherFile, std::string& outfileBuffer)
{
    for (;;) {
        io.out << "\n\nInput the name of the output TGA file\n\n"
                  "Please type in the complete file name including"
                  " the directory path\n"
                  "for example: a:\\outfile.tga\n\n";
        read_name(outfileBuffer, "output TGA file");
        std::string why;
        if (open_output(otherFile, outfileBuffer, &why))
            return;
        cannot_open(outfileBuffer, "output TGA file", why);
    }
}

// At a terminal the screen says it all. From a script the next answer is
// taken as the retry and the run may end naming another file, so each
// refusal is also told on standard error, with its reason.
void quorvel::cannot_open(const std::string& name, const char* what, const std::string& why)
{
    io.out << "**Cannot open" << name << "**\nPlease try again.\n\n";
    if (is_terminal(io.in))
        return;
    flush_screen();
    io.err << "quorvel: cannot open " << name << " as the " << what << ": " << why << '\n';
    io.err.flush();
}

// One answer is one whole line, however long; the newline is not part of the
// name, leading spaces are. A last line without a newline still counts. An
// answer file written on Windows ends its lines with \r\n: the \r is the line
// end's too.
void quorvel::read_name(std::string& buffer, const char* what)
{
    flush_screen();
    if (!read_answer(io.in, buffer)) {
        // Ctrl-D at a terminal leaves the cursor after the prompt's line.
        if (is_terminal(io.in))
            io.out << '\n';
        flush_screen();
        throw failure(std::string("standard input ended while waiting for the name of the ") + what);
    }
    if (!is_terminal(io.in) && !buffer.empty() && buffer.back() == '\r')
        buffer.pop_back();
}

// Every message reaches the screen before the program waits or stops. The
// first write that fails keeps its reason for the report at exit.
void quorvel::flush_screen()
{
    errno = 0;
    if (!io.out.flush() && screen_error == 0)
        screen_error = errno ? errno : EIO;
}

// Shows the line that asks for a key, then waits for one.
void quorvel::wait_for_key(const char* line)
{
    io.out << line;
    flush_screen();
    wait_for_keystroke(io.in, line);
}

bool quorvel::open_input(std::istream& someFile, const std::string& name, std::string* why)
{
    close_input(someFile);
    std::string reason;
    if (name.empty()) {
        reason = "the name is empty";
    } else if (name.find('\0') != std::string::npos) {
        reason = holds_nul;
    } else if (const MemoryFiles* memory = io.files) {
        auto found = memory->find(name);
        if (found != memory->end()) {
            infile_memory = std::make_unique<memory_input>(found->second);
            someFile.rdbuf(infile_memory.get());
            return true;
        }
        reason = std::strerror(ENOENT);
    } else if (is_directory(name)) {
        // A folder opens as an input stream here and fails only on reading.
        reason = "it is a folder";
    } else {
        errno = 0;
        if (infile_disk.open(path_of(name), std::ios::in | std::ios::binary)) {
            someFile.rdbuf(&infile_disk);
            return true;
        }
        reason = errno ? std::strerror(errno) : "it cannot be opened";
    }
    if (why)
        *why = reason;
    return false;
}

void quorvel::close_input(std::istream& someFile)
{
    in_next = in_end = nullptr;
    if (infile_disk.is_open())
        infile_disk.close();
    infile_memory.reset();
    someFile.rdbuf(nullptr);
}

// The image must never be written over either module being converted,
// whatever the spelling (a .. path, a symbolic or hard link): the same file
// is the same device and inode.
bool quorvel::is_a_module(const std::string& name, std::string* why) const
{
    const std::pair<const std::string*, const char*> modules[] = {{&infileBuffer, "cell-values"},
                                                                  {&ldef_fileBuffer, "layer-definition"}};
    const bool in_memory = io.files != nullptr;
    for (const auto& [module, what] : modules) {
        std::error_code absent;
        bool same = in_memory ? name == *module : std::filesystem::equivalent(name, *module, absent);
        if (same) {
            if (why)
                *why = std::string("it is the ") + what + " module being converted";
            return true;
        }
    }
    return false;
}

bool quorvel::open_output(std::ostream& otherFile, const std::string& name, std::string* why)
{
    std::string reason;
    if (name.empty()) {
        reason = "the name is empty";
    } else if (name.find('\0') != std::string::npos) {
        reason = holds_nul;
    } else if (is_a_module(name, why)) {
        return false;
    } else if (io.files) {
        outfile_memory = std::make_unique<std::stringbuf>(std::ios::out | std::ios::binary);
        otherFile.rdbuf(outfile_memory.get());
        return true;
    } else if (is_directory(name)) {
        reason = "it is a folder";
    } else if (names_a_device(name)) {
        // A FIFO or a device (/dev/null) has nothing beside it to rename:
        // the image goes to it directly.
        outfile_disk.pubsetbuf(write_buffer.data(), static_cast<std::streamsize>(write_buffer.size()));
        errno = 0;
        if (outfile_disk.open(path_of(name), std::ios::out | std::ios::trunc | std::ios::binary)) {
            otherFile.rdbuf(&outfile_disk);
            return true;
        }
        reason = errno ? std::strerror(errno) : "it cannot be created";
    } else {
        // Written beside the name and renamed over it once complete; a signal
        // from the moment the file exists removes it.
        remove_unfinished_on_signals();
        if (image_file.open(name, write_buffer.data(), write_buffer.size(), reason)) {
            otherFile.rdbuf(image_file.bytes());
            return true;
        }
        keep_signals_as_before();
    }
    if (why)
        *why = reason;
    return false;
}

// Closes the output; false when any byte of it could not be written. An
// image not yet complete (the run stopped before its end) is removed.
bool quorvel::close_output(std::ostream& otherFile)
{
    if (!otherFile.rdbuf())
        return false;
    bool written = static_cast<bool>(otherFile.flush());
    if (outfile_memory) {
        if (written)
            (*io.files)[outfileBuffer] = outfile_memory->str();
        outfile_memory.reset();
    } else if (image_file.is_open()) {
        image_file.abandon();
        written = false;
    } else if (!outfile_disk.close()) {
        written = false;
    }
    otherFile.rdbuf(nullptr);
    return written;
}

// A short write (a full disk, a lost device) must not pass for an image: the
// image is renamed into place only when every byte is on the disk.
void quorvel::finish_output()
{
    bool written;
    if (image_file.is_open()) {
        written = image_file.commit();
        outfile1.rdbuf(nullptr);
    } else {
        written = outfile1.good();
        written = close_output(outfile1) && written;
    }
    int cause = errno;
    keep_signals_as_before();
    if (written)
        return;
    const std::string message = write_failure(outfileBuffer, image_file, cause);
    throw failure(message);
}
