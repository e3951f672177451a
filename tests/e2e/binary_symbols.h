// Reads what a module file exports and imports, from its own bytes: ELF32
// dynamic symbols, or a PE32 file's export and import directories; and a PE32
// file's version resource.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing {

// Result of readSymbols. The reader that filled it sets format. The sets drop duplicates and keep
// names sorted, so the tests can compare them with == against a set literal.
struct BinarySymbols {
    std::string format;            // "ELF32 i386" or "PE32 i386"
    std::set<std::string> exports;  // defined, visible symbols
    std::set<std::string> importedLibraries;  // PE: DLL names; ELF: DT_NEEDED is not read
};

// Holds the whole file in memory and serves bounds-checked reads at byte offsets. Every parser
// below reads through it, so a truncated or malformed file ends in a runtime_error instead of a
// read outside the vector.
class BinaryReader {
public:
    explicit BinaryReader(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        if (!file) throw std::runtime_error("cannot open " + path);
        // istreambuf_iterator copies raw bytes without skipping whitespace, so the vector holds
        // the file byte for byte.
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // Copies sizeof(T) bytes with memcpy, so the offset need not be aligned for T; the value comes
    // out in the host's byte order.
    template <class T>
    T at(size_t offset) const {
        // A 4-byte read at offset 98 of a 100-byte file needs bytes 98 to 101, so it throws.
        if (offset + sizeof(T) > bytes.size()) throw std::runtime_error("read past the end of the file");
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    // Reads up to a NUL byte; with no NUL before the end it returns what is there, and an offset
    // at or past the end gives an empty string.
    std::string text(size_t offset) const {
        std::string s;
        while (offset < bytes.size() && bytes[offset]) s += bytes[offset++];
        return s;
    }
    size_t size() const { return bytes.size(); }

private:
    std::vector<char> bytes;
};

// Walks every section header and collects, from each dynamic symbol table, the names of symbols
// that are defined, global or weak, and not hidden. It relies on readSymbols having matched the
// ELF magic first.
inline BinarySymbols readElf(const BinaryReader& file) {
    BinarySymbols symbols;
    // Byte 4 is the class and the half-word at 18 the machine, as the error text says; anything
    // else is rejected before 32-bit header offsets are assumed.
    if (file.at<uint8_t>(4) != 1 || file.at<uint16_t>(18) != 3) throw std::runtime_error("not ELF32 i386");
    symbols.format = "ELF32 i386";
    // Section header offset, header size and header count of the ELF32 header, so header i sits at
    // sectionTable + i * sectionSize.
    const auto sectionTable = file.at<uint32_t>(32);
    const auto sectionSize = file.at<uint16_t>(46);
    const auto sectionCount = file.at<uint16_t>(48);
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const size_t header = sectionTable + i * sectionSize;
        if (file.at<uint32_t>(header + 4) != 11) continue;  // SHT_DYNSYM
        const auto offset = file.at<uint32_t>(header + 16);
        const auto size = file.at<uint32_t>(header + 20);
        const auto link = file.at<uint32_t>(header + 24);
        const auto entry = file.at<uint32_t>(header + 36);
        // For a dynamic symbol table, the link field is the index of its string table, and that
        // header's file offset is read at +16.
        const auto strings = file.at<uint32_t>(sectionTable + link * sectionSize + 16);
        // Starts at 1 because entry 0 is the reserved null symbol; size / entry is the count, e.g.
        // 160 bytes of 16-byte entries gives symbols 1 to 9.
        for (uint32_t s = 1; s < size / entry; ++s) {
            const size_t symbol = offset + s * entry;
            // st_info, st_other and st_shndx of an Elf32_Sym: binding is the high nibble of
            // st_info, visibility the low two bits of st_other.
            const auto info = file.at<uint8_t>(symbol + 12);
            const auto visibility = file.at<uint8_t>(symbol + 13) & 3;
            const auto sectionIndex = file.at<uint16_t>(symbol + 14);
            const int binding = info >> 4;
            // Skips undefined symbols (section index 0), bindings other than global (1) or weak
            // (2), and hidden visibility (2); protected symbols are kept.
            if (sectionIndex == 0 || (binding != 1 && binding != 2) || visibility == 2) continue;
            // st_name at offset 0 is an offset into the linked string table.
            symbols.exports.insert(file.text(strings + file.at<uint32_t>(symbol)));
        }
    }
    return symbols;
}

// A PE32 file's section table, to turn relative addresses into file offsets.
class PeImage {
public:
    // Follows the header pointer at 0x3C, checks signature, machine and optional-header magic, and
    // records where the optional header and section table start for fileOffset and directory.
    explicit PeImage(const BinaryReader& file) : file(file) {
        const auto pe = file.at<uint32_t>(0x3C);
        if (file.at<uint32_t>(pe) != 0x00004550 || file.at<uint16_t>(pe + 4) != 0x14C)
            throw std::runtime_error("not PE i386");
        // The optional header follows the 4-byte signature and the 20-byte file header.
        optional = pe + 24;
        if (file.at<uint16_t>(optional) != 0x10B) throw std::runtime_error("not PE32");
        sectionCount = file.at<uint16_t>(pe + 6);
        // The section table follows the optional header, whose size the file header holds at pe +
        // 20.
        sections = optional + file.at<uint16_t>(pe + 20);
    }
    // Finds the section whose [address, address + virtualSize) holds the RVA and adds its raw-data
    // offset: RVA 0x2010 in a section at 0x2000 stored at 0x600 maps to 0x610. Section headers are
    // 40 bytes each.
    size_t fileOffset(uint32_t rva) const {
        for (uint32_t i = 0; i < sectionCount; ++i) {
            const size_t section = sections + i * 40;
            const auto virtualSize = file.at<uint32_t>(section + 8);
            const auto address = file.at<uint32_t>(section + 12);
            if (rva >= address && rva < address + virtualSize) return rva - address + file.at<uint32_t>(section + 20);
        }
        // An RVA in no section, such as one in the headers, throws instead of mapping to a guess.
        throw std::runtime_error("address outside every section");
    }
    // Relative address of data directory `index` (0 exports, 1 imports, 2 resources); 0 when absent.
    uint32_t directory(int index) const { return file.at<uint32_t>(optional + 96 + 8 * static_cast<size_t>(index)); }

    // Held by reference, so the BinaryReader must outlive the image; both callers keep the two in
    // one scope.
    const BinaryReader& file;

private:
    // File offsets, set once by the constructor.
    size_t optional, sections;
    uint16_t sectionCount;
};

// Export names come from the export directory's name pointer table, and library names from the
// import descriptors; exports with no name are not listed.
inline BinarySymbols readPe(const BinaryReader& file) {
    BinarySymbols symbols;
    const PeImage image(file);
    symbols.format = "PE32 i386";
    if (const auto exportRva = image.directory(0)) {
        const size_t exports = image.fileOffset(exportRva);
        // NumberOfNames sits at +24 and the name pointer table's RVA at +32; each entry is a
        // 4-byte RVA of a NUL-terminated name.
        const auto names = file.at<uint32_t>(exports + 24);
        const size_t nameTable = image.fileOffset(file.at<uint32_t>(exports + 32));
        for (uint32_t i = 0; i < names; ++i)
            symbols.exports.insert(file.text(image.fileOffset(file.at<uint32_t>(nameTable + 4 * i))));
    }
    if (const auto importRva = image.directory(1)) {
        // Import descriptors are 20 bytes each; the walk stops at the first one whose name RVA at
        // +12 is zero.
        for (size_t entry = image.fileOffset(importRva); file.at<uint32_t>(entry + 12) != 0; entry += 20)
            symbols.importedLibraries.insert(file.text(image.fileOffset(file.at<uint32_t>(entry + 12))));
    }
    return symbols;
}

// The fixed part and the strings of a version resource.
struct VersionResource {
    uint16_t fileVersion[4];     // major, minor, patch, build
    uint16_t productVersion[4];
    uint32_t fileType;           // 1 application, 2 library
    // A key that appears in several tables keeps the value from the last one read.
    std::map<std::string, std::string> strings;  // from every string table
};

// One block of a version resource: length, value length, type, UTF-16 key,
// value and child blocks, each part aligned to 4 bytes from the resource's start.
struct VersionBlock {
    std::string key;
    size_t value;       // file offset of the value
    // Byte count of the value; for text blocks the stored length counts UTF-16 units, so it is
    // doubled.
    size_t valueBytes;
    // Set when the block's type word is 1.
    bool isText;
    std::vector<VersionBlock> children;
};

// Reads UTF-16 units up to a NUL or the limit, keeping units below 0x80 and writing '?' for
// others. *end is set past the NUL: "A" then NUL at offset 10 gives "A" and end 14.
inline std::string utf16Text(const BinaryReader& file, size_t offset, size_t limit, size_t* end = nullptr) {
    std::string text;
    for (; offset + 2 <= limit; offset += 2) {
        const auto unit = file.at<uint16_t>(offset);
        if (unit == 0) {
            offset += 2;
            break;
        }
        text += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    if (end) *end = offset;
    return text;
}

// Parses one block and, recursively, its children, each bounded by its parent's end; a length
// pointing outside throws.
inline VersionBlock readVersionBlock(const BinaryReader& file, size_t base, size_t offset, size_t limit) {
    // Rounds up to a multiple of 4 counted from base, not from file offset 0: with base 0x1002,
    // offset 0x1009 becomes 0x100A.
    auto aligned = [&](size_t at) { return base + ((at - base + 3) & ~size_t{3}); };
    const size_t length = file.at<uint16_t>(offset);
    // A length below the 6-byte header would also stall the child loop, since a zero length never
    // advances child.
    if (length < 6 || offset + length > limit) throw std::runtime_error("version block outside its parent");
    const size_t end = offset + length;
    VersionBlock block;
    const auto valueLength = file.at<uint16_t>(offset + 2);
    block.isText = file.at<uint16_t>(offset + 4) == 1;
    size_t afterKey = 0;
    block.key = utf16Text(file, offset + 6, end, &afterKey);
    block.value = aligned(afterKey);
    block.valueBytes = block.isText ? valueLength * size_t{2} : valueLength;
    if (block.value + block.valueBytes > end) throw std::runtime_error("version value outside its block");
    // Children start at the aligned end of the value, and each follows the aligned end of the one
    // before: a 22-byte child at 0x40 from base is followed by one at 0x58.
    for (size_t child = aligned(block.value + block.valueBytes); child < end;) {
        block.children.push_back(readVersionBlock(file, base, child, end));
        child = aligned(child + file.at<uint16_t>(child));
    }
    return block;
}

// The version resource (type 16, first name, first language) read from the
// resource directory; throws when the file has none.
inline VersionResource readVersionResource(const std::string& path) {
    const BinaryReader file(path);
    const PeImage image(file);
    const uint32_t resourceRva = image.directory(2);
    if (resourceRva == 0) throw std::runtime_error(path + " has no resources");
    const size_t root = image.fileOffset(resourceRva);
    // The entry of a directory level with this id, or its first entry; bit 31 marks a subdirectory.
    auto entry = [&](size_t directory, int32_t id) -> uint32_t {
        // Named and id entries are counted together from the half-words at +12 and +14; the 8-byte
        // entries start at +16.
        const size_t count = size_t{file.at<uint16_t>(directory + 12)} + file.at<uint16_t>(directory + 14);
        for (size_t i = 0; i < count; ++i) {
            const size_t at = directory + 16 + 8 * i;
            // A negative id takes the first entry whatever its name.
            if (id < 0 || file.at<uint32_t>(at) == static_cast<uint32_t>(id)) return file.at<uint32_t>(at + 4);
        }
        throw std::runtime_error(path + " has no version resource");
    };
    const uint32_t names = entry(root, 16);
    if (!(names & 0x80000000u)) throw std::runtime_error("version resource entry is not a directory");
    // Offsets in entries are counted from the root of the resource data, not from the current
    // directory.
    const uint32_t languages = entry(root + (names & 0x7FFFFFFFu), -1);
    if (!(languages & 0x80000000u)) throw std::runtime_error("version resource name is not a directory");
    const uint32_t data = entry(root + (languages & 0x7FFFFFFFu), -1);
    if (data & 0x80000000u) throw std::runtime_error("version resource language is a directory");
    // The leaf is a data entry holding the data's RVA, mapped through the sections, and then its
    // size.
    const size_t start = image.fileOffset(file.at<uint32_t>(root + data));
    const size_t size = file.at<uint32_t>(root + data + 4);

    // The top block's start is the base, so every alignment inside is measured from it.
    const VersionBlock info = readVersionBlock(file, start, start, start + size);
    // The value must be at least 52 bytes and open with the fixed part's signature word; the reads
    // below reach byte 40 of it.
    if (info.key != "VS_VERSION_INFO" || info.valueBytes < 52 || file.at<uint32_t>(info.value) != 0xFEEF04BDu)
        throw std::runtime_error(path + ": version resource has no fixed part");
    VersionResource resource{};
    // File version words sit at +8 and +12 and product version words at +16 and +20, high half
    // first: 0x00010002, 0x00030000 gives 1.2.3.0.
    const uint32_t words[4] = {file.at<uint32_t>(info.value + 8), file.at<uint32_t>(info.value + 12),
                               file.at<uint32_t>(info.value + 16), file.at<uint32_t>(info.value + 20)};
    for (int i = 0; i < 2; ++i) {
        resource.fileVersion[2 * i] = static_cast<uint16_t>(words[i] >> 16);
        resource.fileVersion[2 * i + 1] = static_cast<uint16_t>(words[i]);
        resource.productVersion[2 * i] = static_cast<uint16_t>(words[2 + i] >> 16);
        resource.productVersion[2 * i + 1] = static_cast<uint16_t>(words[2 + i]);
    }
    resource.fileType = file.at<uint32_t>(info.value + 36);
    // Only StringFileInfo is read: its children are string tables, and theirs are key/value
    // blocks. A non-text value is stored as an empty string.
    for (const VersionBlock& child : info.children) {
        if (child.key != "StringFileInfo") continue;
        for (const VersionBlock& table : child.children)
            for (const VersionBlock& text : table.children)
                resource.strings[text.key] =
                    text.isText ? utf16Text(file, text.value, text.value + text.valueBytes) : std::string();
    }
    return resource;
}

// Picks the parser from the leading magic bytes: the ELF signature word, or the two-byte MZ header
// for PE.
inline BinarySymbols readSymbols(const std::string& path) {
    const BinaryReader file(path);
    // The size checks send files too short to hold either magic to the final error instead of a
    // read error.
    if (file.size() > 4 && file.at<uint32_t>(0) == 0x464C457F) return readElf(file);
    if (file.size() > 2 && file.at<uint16_t>(0) == 0x5A4D) return readPe(file);
    throw std::runtime_error(path + " is neither ELF nor PE");
}

}  // namespace testing
