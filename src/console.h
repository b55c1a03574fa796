// The single-keystroke wait of the console dialogue.
#ifndef QUORVEL_CONSOLE_H
#define QUORVEL_CONSOLE_H

#include <istream>

// Waits for one key on `in`. When `in` is the standard input and that is a
// terminal, the key needs no Enter and is not echoed; the terminal's settings
// are given back afterwards, also when a signal ends the program during the
// wait. Otherwise one byte is taken from `in` (so piped answers stay in order);
// at the end of input the wait returns at once.
void wait_for_keystroke(std::istream& in);

// Whether `in` is the standard input and that is a terminal, where a person
// sees every message on the screen as it comes.
bool is_terminal(std::istream& in);

#endif
