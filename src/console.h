// The single-keystroke wait of the console dialogue.
#ifndef QUORVEL_CONSOLE_H
#define QUORVEL_CONSOLE_H

#include <istream>
#include <string>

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

// While the image is written into the file `name`, a signal that ends the
// program (Ctrl-C, a closed terminal, kill) removes the file first, so that
// no partial image is left looking like one, and a file size limit makes the
// write fail rather than kill the program; keep_on_signal() ends this once
// the file is complete, or removed. A signal the caller ignores stays
// ignored. Only the POSIX layer can do it: Windows does not remove a file
// that is open. `slot` tells apart the images of conversions that run at
// once (the command line), after begin_concurrent_writes(count) has taken
// over the signals for the whole run with `count` slots.
void remove_on_signal(const std::string& name, int slot = 0);
void keep_on_signal(int slot = 0);
void begin_concurrent_writes(int count);

// Whether standard error is a terminal, where a progress line may redraw
// itself.
bool error_is_terminal();

// Whether `in` is the standard input and that is a terminal, where a person
// sees every message on the screen as it comes.
bool is_terminal(std::istream& in);

#endif
