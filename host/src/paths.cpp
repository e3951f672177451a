/*
 * Converts between UTF-8 strings, filesystem paths and, on Windows, wide strings. It opens and
 * seeks files so that UTF-8 names and offsets past 2 GiB work on both systems. It also tells
 * whether a name is one of Windows' reserved device names.
 */
#include "plughost/paths.h"

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/types.h>
#endif

namespace plughost {

std::filesystem::path pathFromUtf8(const std::string& text) { return std::filesystem::u8path(text); }

std::string utf8FromPath(const std::filesystem::path& path) { return path.u8string(); }

bool isWindowsDeviceName(std::string_view name) {
    // Only the part before the first '.' or ':' counts, with trailing spaces and dots removed:
    // "nul .txt" gives "NUL", and "com1:" gives "COM1".
    std::string base(name.substr(0, name.find_first_of(".:")));
    while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.pop_back();
    // Only ASCII letters are uppercased; the superscript bytes are left as they are.
    for (char& c : base)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (base == device) return true;
    // Only COM and LPT take a number; "COM0" and "COM10" are not devices.
    if (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0) return false;
    const std::string_view number = std::string_view(base).substr(3);
    // A digit 1-9, or superscript one, two or three (U+00B9, U+00B2, U+00B3 in UTF-8).
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" || number == "\xC2\xB2" ||
           number == "\xC2\xB3";
}

#if defined(_WIN32)

std::wstring wideFromUtf8(const std::string& text) {
    // Returns early, so the converter is never asked to convert a zero-length string.
    if (text.empty()) return {};
    // The first call, with no buffer, gives the length needed in wide characters; the second fills
    // a string of exactly that length.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

std::string utf8FromWide(const std::wstring& text) {
    if (text.empty()) return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], length, nullptr, nullptr);
    return narrow;
}

std::FILE* openFile(const std::string& path, const char* mode) {
    return _wfopen(wideFromUtf8(path).c_str(), wideFromUtf8(mode).c_str());
}

bool seekFile(std::FILE* file, uint64_t offset) {
    // An offset above INT64_MAX would turn negative as a signed offset, so it fails instead of
    // being seeked to.
    return offset <= INT64_MAX && _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

#else

// A build with a 32-bit off_t fails to compile here, rather than failing seeks past 2 GiB at run
// time.
static_assert(sizeof(off_t) == 8, "files past 2 GiB need 64-bit offsets (_FILE_OFFSET_BITS=64)");

std::FILE* openFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool seekFile(std::FILE* file, uint64_t offset) {
    return offset <= INT64_MAX && fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

#endif

}  // namespace plughost
