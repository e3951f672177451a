// A module library as the host sees it: the two entry points, from a loaded
// .sem file or from a module class linked into the calling program.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "plughost/wire.h"

namespace plughost {

class LoadError : public std::runtime_error {
public:
    enum class Kind { NotFound, NotLoadable, ExportMissing };
    LoadError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

class Library {
public:
    // Checks the file, loads it and resolves both exports; throws LoadError
    // naming what failed. path is UTF-8.
    static Library load(const std::string& path);
    // Before any loader sees it: path must be a readable regular file holding
    // a whole 32-bit library of the kind this build loads (ELF on linux32, PE
    // on win32), every header, segment and section inside the file. Throws
    // LoadError (NotFound, or NotLoadable with one line naming the problem).
    static void checkFile(const std::string& path);
    static Library linkedIn(wire::GetModulePropertiesFunction getModuleProperties,
                            wire::MakeModuleFunction makeModule, std::string name = "linked-in");
    // A class linked in through the module runtime's own entry points: their
    // types are the runtime's, their words are the format's, as a loaded
    // file's exports would be.
    template <typename Describe, typename Make>
    static Library linkedIn(Describe getModuleProperties, Make makeModule, std::string name = "linked-in") {
        return linkedIn(reinterpret_cast<wire::GetModulePropertiesFunction>(getModuleProperties),
                        reinterpret_cast<wire::MakeModuleFunction>(makeModule), std::move(name));
    }

    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();  // unloads a loaded library; instances must be closed first

    const std::string& name() const { return libraryName; }
    wire::GetModulePropertiesFunction getModuleProperties() const { return describe; }
    wire::MakeModuleFunction makeModule() const { return make; }

private:
    Library(void* handle, wire::GetModulePropertiesFunction describe, wire::MakeModuleFunction make, std::string name);

    void* handle = nullptr;
    wire::GetModulePropertiesFunction describe = nullptr;
    wire::MakeModuleFunction make = nullptr;
    std::string libraryName;
};

}  // namespace plughost
