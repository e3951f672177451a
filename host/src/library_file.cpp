// A library file is checked before the system loader sees it: the loader maps
// a file before checking that it is whole, and a truncated library then kills
// the process with SIGBUS (or an in-page error) instead of failing the load.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "plughost/library.h"
#include "plughost/paths.h"

namespace plughost {
namespace {

#if defined(_WIN32)
// The checks use this to tell a library built for the other system apart from a broken one.
constexpr bool kLoadsPe = true;
#else
constexpr bool kLoadsPe = false;
#endif

// Each rejection below ends here, as a NotLoadable LoadError whose text starts with the path.
[[noreturn]] void notLoadable(const std::string& path, const std::string& problem) {
    throw LoadError(LoadError::Kind::NotLoadable, path + " " + problem);
}

// The file's bytes, read on demand; reads past the end give zeros and are
// judged by the caller against the size.
class FileBytes {
public:
    // The caller keeps ownership of the file; FileBytes only reads through it.
    FileBytes(std::FILE* file, uint64_t size) : file(file), fileSize(size) {}
    uint64_t size() const { return fileSize; }
    bool read(uint64_t offset, void* out, size_t length) const {
        // Zeroed first, so a short or failed read leaves zeros rather than whatever the buffer
        // held.
        std::memset(out, 0, length);
        // An offset at or past the end returns false without seeking. u16 and u32 ignore that
        // result and read such fields as zero.
        if (offset >= fileSize || !seekFile(file, offset)) return false;
        return std::fread(out, 1, length, file) == length;
    }
    uint16_t u16(uint64_t offset) const {
        unsigned char b[2];
        read(offset, b, 2);
        // Little-endian: the bytes 0x34, 0x12 give 0x1234.
        return static_cast<uint16_t>(b[0] | b[1] << 8);
    }
    uint32_t u32(uint64_t offset) const {
        unsigned char b[4];
        read(offset, b, 4);
        // The top byte is widened to uint32_t before its shift by 24, which keeps the shift out of
        // int's sign bit.
        return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    }

private:
    std::FILE* file;
    uint64_t fileSize;
};

// Example: a 4096-byte file whose sections end at 8192 is rejected, and the message names both
// numbers.
void requireWhole(const std::string& path, const FileBytes& bytes, uint64_t needed) {
    if (needed > bytes.size())
        notLoadable(path, "is truncated: " + std::to_string(bytes.size()) + " bytes, its headers need " +
                              std::to_string(needed));
}

// ELF32 (little-endian, i386, shared object): headers, segments and sections inside the file.
void checkElf(const std::string& path, const FileBytes& bytes) {
    unsigned char ident[16];
    bytes.read(0, ident, sizeof ident);
    // Checked before the platform, so a 64-bit ELF file gets the 64-bit message on either system.
    if (ident[4] == 2) notLoadable(path, "is a 64-bit library; plughost loads 32-bit ones");
    if (kLoadsPe) notLoadable(path, "is a Linux library (ELF); use the Linux plughost");
    // Byte 4 is the ELF class (1 for 32-bit) and byte 5 the data encoding (1 for little-endian).
    if (ident[4] != 1 || ident[5] != 1) notLoadable(path, "is not a 32-bit little-endian ELF file");
    // The size of an ELF32 file header; each field read next lies within it.
    constexpr uint64_t kHeader = 52;
    requireWhole(path, bytes, kHeader);
    const uint16_t type = bytes.u16(16), machine = bytes.u16(18);
    if (machine == 62) notLoadable(path, "is a 64-bit library; plughost loads 32-bit ones");
    if (machine != 3) notLoadable(path, "is built for another processor (ELF machine " + std::to_string(machine) + ")");
    if (type != 3) notLoadable(path, "is not a shared library (ELF type " + std::to_string(type) + ")");
    const uint64_t phoff = bytes.u32(28), shoff = bytes.u32(32);
    const uint64_t phentsize = bytes.u16(42), phnum = bytes.u16(44), shentsize = bytes.u16(46), shnum = bytes.u16(48);
    if (phnum == 0) notLoadable(path, "has no program headers");
    // 32 and 40 are the sizes of an ELF32 program header entry and section header entry; smaller
    // entries would make the fields read below run into the next entry.
    if (phentsize < 32 || (shnum > 0 && shentsize < 40)) notLoadable(path, "has malformed ELF headers");
    // The end of the file header and of both header tables. Example: phoff 52 with 8 entries of 32
    // bytes ends at 308. With no sections, the section table adds 0.
    uint64_t needed = std::max({kHeader, phoff + phnum * phentsize, shnum ? shoff + shnum * shentsize : 0});
    // Checked before the loops, so each table entry they read lies inside the file.
    requireWhole(path, bytes, needed);
    for (uint64_t i = 0; i < phnum; ++i) {
        const uint64_t at = phoff + i * phentsize;
        // Each segment's file offset plus its size in the file. The sum of two u32 values in
        // uint64_t cannot overflow.
        needed = std::max(needed, static_cast<uint64_t>(bytes.u32(at + 4)) + bytes.u32(at + 16));
    }
    constexpr uint32_t kNoBits = 8;
    for (uint64_t i = 0; i < shnum; ++i) {
        const uint64_t at = shoff + i * shentsize;
        // Sections of type NOBITS take no bytes in the file, so their offset and size are not
        // counted.
        if (bytes.u32(at + 4) != kNoBits) needed = std::max(needed, static_cast<uint64_t>(bytes.u32(at + 16)) + bytes.u32(at + 20));
    }
    requireWhole(path, bytes, needed);
}

// PE32 (i386 DLL): headers and every section's raw data inside the file.
void checkPe(const std::string& path, const FileBytes& bytes) {
    // The 64-byte DOS header, which holds the PE header's offset at 0x3C.
    requireWhole(path, bytes, 64);
    const uint64_t pe = bytes.u32(0x3C);
    // The signature plus the file header after it, 24 bytes in all.
    requireWhole(path, bytes, pe + 24);
    if (bytes.u32(pe) != 0x00004550u) notLoadable(path, "is not a library (an MZ file without a PE header)");
    const uint16_t machine = bytes.u16(pe + 4), sections = bytes.u16(pe + 6);
    const uint16_t optionalSize = bytes.u16(pe + 20), characteristics = bytes.u16(pe + 22);
    const uint16_t magic = bytes.u16(pe + 24);
    if (machine == 0x8664 || magic == 0x20B) notLoadable(path, "is a 64-bit library; plughost loads 32-bit ones");
    if (machine != 0x14C) notLoadable(path, "is built for another processor (PE machine " + std::to_string(machine) + ")");
    // Checked after the architecture, so a 64-bit or foreign-processor PE file gets that message
    // on either system.
    if (!kLoadsPe) notLoadable(path, "is a Windows library (PE); use plughost.exe");
    if ((characteristics & 0x2000) == 0) notLoadable(path, "is a Windows program, not a library");
    const uint64_t table = pe + 24 + optionalSize;
    // The section table takes 40 bytes per section after the optional header. When the optional
    // header is long enough, the headers' size stored at its offset 60 may reach further. Example:
    // a table at 376 with 5 sections ends at 576.
    uint64_t needed = std::max<uint64_t>(table + 40ull * sections, optionalSize >= 64 ? bytes.u32(pe + 24 + 60) : 0);
    requireWhole(path, bytes, needed);
    for (uint64_t i = 0; i < sections; ++i) {
        const uint64_t at = table + 40 * i;
        // Each section's raw data: its file offset plus its raw size.
        needed = std::max(needed, static_cast<uint64_t>(bytes.u32(at + 20)) + bytes.u32(at + 16));
    }
    requireWhole(path, bytes, needed);
}

}  // namespace

void Library::checkFile(const std::string& path) {
    std::error_code error;
    const std::filesystem::path file = pathFromUtf8(path);
    const auto status = std::filesystem::status(file, error);
    // Tested before error, since status also sets error for a missing file.
    if (status.type() == std::filesystem::file_type::not_found)
        throw LoadError(LoadError::Kind::NotFound, "library not found: " + path);
    if (error) notLoadable(path, "cannot be read: " + error.message());
    if (status.type() == std::filesystem::file_type::directory) notLoadable(path, "is a folder, not a library");
    if (status.type() != std::filesystem::file_type::regular) notLoadable(path, "is not a regular file");
    std::FILE* handle = openFile(path, "rb");
    if (!handle) notLoadable(path, std::string("cannot be read: ") + std::strerror(errno));
    // Closes the file on every way out, including the throws from the header checks.
    struct Closer {
        std::FILE* file;
        ~Closer() { std::fclose(file); }
    } closer{handle};
    const uint64_t size = std::filesystem::file_size(file, error);
    if (error) notLoadable(path, "cannot be read: " + error.message());
    if (size == 0) notLoadable(path, "is empty (0 bytes)");
    const FileBytes bytes(handle, size);
    unsigned char magic[4];
    bytes.read(0, magic, sizeof magic);
    if (size >= 4 && std::memcmp(magic, "\x7F" "ELF", 4) == 0) return checkElf(path, bytes);
    // A 2- or 3-byte file starting with MZ still goes to checkPe, which rejects it for lacking a
    // 64-byte header.
    if (size >= 2 && std::memcmp(magic, "MZ", 2) == 0) return checkPe(path, bytes);
    notLoadable(path, "is not a library (neither ELF nor PE)");
}

}  // namespace plughost
