// Names compared without regard to the case of their ASCII letters, as
// USGS's capitals (1107CEL0.DDF) and the file systems that ignore case
// need: used by the finder, the plan and the table of formats.
#ifndef QUORVEL_TEXT_H
#define QUORVEL_TEXT_H

#include <cctype>
#include <string>

// `s` in lower case (ASCII letters).
inline std::string lower_case(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Whether `name` ends in `tail` (lower case), whatever the case of `name`.
inline bool ends_with_nocase(const std::string& name, const std::string& tail)
{
    return name.size() >= tail.size() && lower_case(name.substr(name.size() - tail.size())) == tail;
}

#endif
