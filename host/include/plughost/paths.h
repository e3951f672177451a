// File names are UTF-8 text everywhere in our host and tool; on win32 they
// meet the system as UTF-16, so that any name a user can type works.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace plughost {

std::filesystem::path pathFromUtf8(const std::string& text);
std::string utf8FromPath(const std::filesystem::path& path);

// fopen for a UTF-8 name.
std::FILE* openFile(const std::string& path, const char* mode);

// fseek to an offset from the start that may lie past 2 GiB.
bool seekFile(std::FILE* file, uint64_t offset);

#if defined(_WIN32)
std::wstring wideFromUtf8(const std::string& text);
std::string utf8FromWide(const std::wstring& text);
#endif

}  // namespace plughost
