// The one failure every part of the program throws: why a run or a
// transfer stopped, said to the user as it stands ("NAME: what is wrong",
// the file named first), and where it helps, a line said after it.
#ifndef QUORVEL_FAILURE_H
#define QUORVEL_FAILURE_H

#include <stdexcept>
#include <string>

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
    std::string hint; // a line said after the reason ("" for none): what else may read the file
};

#endif
