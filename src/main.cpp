#include "cli/command_line.h"
#include "platform/console.h"
#include "dialogue/quorvel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

// A dialogue that could not be written (standard output on a full device, a
// closed pipe's reader gone) is a failed run, as the image's own write is:
// said on standard error at exit, with status 1.
int check_standard_output(int status)
{
    errno = 0;
    bool written = static_cast<bool>(std::cout.flush());
    written = std::fflush(stdout) == 0 && written && !std::ferror(stdout);
    if (written)
        return status;
    int cause = quorvel::screen_error ? quorvel::screen_error : standard_output_error() ? standard_output_error() : errno;
    std::cerr << "quorvel: writing standard output failed";
    if (cause != 0)
        std::cerr << " (" << std::strerror(cause) << ")";
    std::cerr << '\n';
    return 1;
}

int convert()
{
    try {
        quorvel Mydem;
    } catch (const quorvel::failure& stop) {
        std::cout.flush();
        std::cerr << "quorvel: " << stop.what() << '\n';
        if (!stop.hint.empty())
            std::cerr << "quorvel: " << stop.hint << '\n';
        return 1;
    } catch (const std::bad_alloc&) {
        std::cout.flush();
        std::cerr << "quorvel: out of memory\n";
        return 1;
    }
    return 0;
}

} // namespace

// No arguments: the dialogue. Arguments: the command line's batch.
int main(int argc, char** argv)
{
    open_closed_standard_streams();
    if (argc <= 1)
        return check_standard_output(convert());
    std::vector<std::string> arguments = program_arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    // An allocation that fails outside any one transfer's conversion (each
    // is guarded, and a mosaic says its own) ends the run with a line, not
    // an abort.
    int status = 1;
    try {
        status = run_command_line(static_cast<int>(arguments.size()), pointers.data());
    } catch (const std::bad_alloc&) {
        std::cout.flush();
        std::cerr << "quorvel: not enough memory to go on\n";
    }
    return check_standard_output(status);
}
