// The single-keystroke wait of the console dialogue.
#ifndef QUORVEL_CONSOLE_H
#define QUORVEL_CONSOLE_H

#include <istream>
#include <string>

// Waits for one key on `in`. When `in` is the standard input and that is a
// terminal, the key needs no Enter and is not echoed; the terminal's settings
// are given back afterwards, also when a signal ends the program during the
// wait. Otherwise one byte is taken from `in` (so piped answers stay in order);
// at the end of input the wait returns at once.
void wait_for_keystroke(std::istream& in);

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
// no partial image is left looking like one; keep_on_signal() ends this once
// the file is complete, or removed. Only the POSIX layer can do it: Windows
// does not remove a file that is open.
void remove_on_signal(const std::string& name);
void keep_on_signal();

// Whether `in` is the standard input and that is a terminal, where a person
// sees every message on the screen as it comes.
bool is_terminal(std::istream& in);

#endif
