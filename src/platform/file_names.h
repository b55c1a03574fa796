// File names inside the program are UTF-8 on every system: a path is made
// from one and spelt as one here, so that a folder named in any script
// reaches the system's file functions as it was typed (on Windows through
// the wide-character interfaces, not the narrow code page).
#ifndef QUORVEL_FILE_NAMES_H
#define QUORVEL_FILE_NAMES_H

#include <filesystem>
#include <string>
#include <string_view>

// The path named by the UTF-8 text `name`.
inline std::filesystem::path path_of(std::string_view name)
{
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(name.data()), name.size()));
}

// The path's name as UTF-8 text.
inline std::string name_of(const std::filesystem::path& path)
{
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

#endif
