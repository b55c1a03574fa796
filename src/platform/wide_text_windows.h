// UTF-8, the program's own text, and the wide text of the Windows
// interfaces: what the console's arguments and typed names and the files'
// names are both made through.
#ifndef QUORVEL_WIDE_TEXT_WINDOWS_H
#define QUORVEL_WIDE_TEXT_WINDOWS_H

#include <algorithm>
#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// UTF-8 as the wide interfaces take it, and back.
inline std::wstring wide_text(const std::string& text, UINT code_page = CP_UTF8)
{
    int length = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    if (length > 0)
        MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

inline std::string utf8_text(const std::wstring& wide)
{
    int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                     nullptr);
    std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr,
                            nullptr);
    return text;
}

#endif
