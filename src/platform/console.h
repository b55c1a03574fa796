// The console: the program's arguments, the single-keystroke wait and the
// typed names of the dialogue, the standard streams and the terminal they
// may be. The files being written are files.h's, the signals that end the
// program signals.h's.
#ifndef QUORVEL_CONSOLE_H
#define QUORVEL_CONSOLE_H

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

// The program's arguments as UTF-8 text, the text of every file name here.
// On Windows they come from the wide command line, and an argument with a
// wildcard (* or ?) in its last part stands for the names it matches, as
// cmd leaves wildcards to the program; elsewhere the shell has expanded them.
std::vector<std::string> program_arguments(int argc, char** argv);

// Waits for one key on `in`. When `in` is the standard input and that is a
// terminal, the key needs no Enter and is not echoed; the terminal's settings
// are given back afterwards, also when a signal ends the program during the
// wait, and `line` (the text that asked for the key) is shown again after
// Ctrl-Z and fg. Otherwise one key is taken from `in` (so piped answers stay
// in order); at the end of input the wait returns at once.
void wait_for_keystroke(std::istream& in, const char* line);

// A key from a pipe or a file: one byte, or the two of a Windows line end
// (an answer file written on Windows has \r\n where a key is a blank line).
inline void take_piped_key(std::istream& in)
{
    if (in.get() == '\r' && in.peek() == '\n')
        in.get();
}

// Reads one answer into `line`: the whole line, without its newline; false
// at the end of input. Where `in` is the standard input and standard input
// and output are both terminals, and the program has line editing, the line
// goes through the line editor: editing keys, the answers of this run under
// Up, file names completed with Tab, a leading ~/ standing for the home
// folder. Everywhere else (a pipe, a file, output to a log) the bytes are
// read as they come.
bool read_answer(std::istream& in, std::string& line);

// Standard input, output and error that are closed at start-up are opened on
// the null device, so that no file the program opens becomes one of them.
void open_closed_standard_streams();

// Whether standard error is a terminal, where a progress line may redraw
// itself.
bool error_is_terminal();

// The width of the terminal standard error is, in columns; 0 when unknown.
std::size_t terminal_width();

// Whether `in` is the standard input and that is a terminal, where a person
// sees every message on the screen as it comes.
bool is_terminal(std::istream& in);

#endif
