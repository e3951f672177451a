// Bytes of files that are libraries of other kinds, for the checks a library
// file meets before it is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A little-endian word of width bytes at `at`.
inline void put(std::string& bytes, size_t at, uint32_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// The first bytes of libraries of other kinds, whole as far as their headers go.
inline std::string elfHeader(int elfClass) {
    std::string bytes(64, '\0');
    bytes.replace(0, 4, "\x7F" "ELF");
    bytes[4] = static_cast<char>(elfClass);
    bytes[5] = 1;
    put(bytes, 16, 3, 2);                          // shared object
    put(bytes, 18, elfClass == 2 ? 62 : 3, 2);     // x86-64 or i386
    return bytes;
}

inline std::string peHeader(uint16_t machine, uint16_t magic) {
    std::string bytes(0x40 + 24 + 0xE0, '\0');
    bytes.replace(0, 2, "MZ");
    put(bytes, 0x3C, 0x40, 4);
    bytes.replace(0x40, 4, std::string("PE\0\0", 4));
    put(bytes, 0x44, machine, 2);
    put(bytes, 0x54, 0xE0, 2);    // optional header size
    put(bytes, 0x56, 0x2102, 2);  // a DLL
    put(bytes, 0x58, magic, 2);
    return bytes;
}
