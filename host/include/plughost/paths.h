// File names are UTF-8 text everywhere in our host and tool; on win32 they
// meet the system as UTF-16, so that any name a user can type works.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace plughost {

std::filesystem::path pathFromUtf8(const std::string& text);
std::string utf8FromPath(const std::filesystem::path& path);

// fopen for a UTF-8 name.
std::FILE* openFile(const std::string& path, const char* mode);

// fseek to an offset from the start that may lie past 2 GiB.
bool seekFile(std::FILE* file, uint64_t offset);

// Whether Windows opens a file NAME (one part of a path, UTF-8) in any folder
// as one of its devices, as Windows reads the name: the part before the first
// dot, trailing spaces and dots dropped, in any case: CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, and COM or LPT with a digit 1-9 or a superscript 1-3
// ("nul .json", "Con.txt", "COM\u00b9.csv"). The one rule, on every build:
// names a Windows user may open must mean the same file on linux32.
bool isWindowsDeviceName(std::string_view name);

#if defined(_WIN32)
std::wstring wideFromUtf8(const std::string& text);
std::string utf8FromWide(const std::wstring& text);
#endif

}  // namespace plughost
