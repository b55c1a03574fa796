// Text helpers. Names compared without regard to the case of their ASCII
// letters, as USGS's capitals (1107CEL0.DDF) and the file systems that
// ignore case need: used by the finder, the plan and the table of formats;
// text escaped for XML, as the sidecars and GeoTIFF metadata hold it.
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

// Text as XML holds it, in an element or an attribute; control characters
// but the tab dropped.
inline std::string xml_text(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t')
                out += c;
        }
    }
    return out;
}

#endif
