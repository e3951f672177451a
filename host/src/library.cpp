/*
 * Loads a module library and keeps the two entry points the host needs, getModuleProperties and
 * makeModule. load first checks the file's headers, then opens it with the system loader and
 * resolves both symbols; it closes the handle again when either symbol is missing. linkedIn wraps
 * functions already in the program with a null handle, so nothing is unloaded for it. A Library
 * owns its handle: moves hand it over and leave the source null, and both the destructor and move
 * assignment close it.
 */
#include "plughost/library.h"
#include "plughost/paths.h"

#include <filesystem>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace plughost {
namespace {

#if defined(_WIN32)
void* openLibrary(const std::string& path, std::string& error) {
    // An absolute name: a bare one would send the loader through its search path.
    std::error_code ignored;
    const std::wstring name = std::filesystem::absolute(pathFromUtf8(path), ignored).wstring();
    // Stops the system from showing a dialog for a library it cannot load, so a failure comes back
    // as an error code; the previous mode is restored after.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryW(name.c_str());
    // GetLastError is read before SetErrorMode runs again.
    if (!module) error = "Windows error " + std::to_string(GetLastError());
    SetErrorMode(previous);
    return reinterpret_cast<void*>(module);
}
void* findSymbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void closeLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
void* openLibrary(const std::string& path, std::string& error) {
    // A bare file name means this folder, not the loader's search path.
    const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW resolves all of the library's symbols during the load, so an unresolved one fails
    // here rather than at a later call.
    void* handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) error = dlerror();
    return handle;
}
void* findSymbol(void* handle, const char* name) { return dlsym(handle, name); }
void closeLibrary(void* handle) { dlclose(handle); }
#endif

}  // namespace

Library Library::load(const std::string& path) {
    checkFile(path);
    std::string error;
    void* handle = openLibrary(path, error);
    if (!handle) throw LoadError(LoadError::Kind::NotLoadable, "cannot load " + path + ": " + error);
    auto describe = reinterpret_cast<wire::GetModulePropertiesFunction>(findSymbol(handle, "getModuleProperties"));
    auto make = reinterpret_cast<wire::MakeModuleFunction>(findSymbol(handle, "makeModule"));
    if (!describe || !make) {
        closeLibrary(handle);
        throw LoadError(LoadError::Kind::ExportMissing,
                        path + " does not export " + (describe ? "makeModule" : "getModuleProperties"));
    }
    return Library(handle, describe, make, path);
}

Library Library::linkedIn(wire::GetModulePropertiesFunction getModuleProperties, wire::MakeModuleFunction makeModule,
                          std::string name) {
    return Library(nullptr, getModuleProperties, makeModule, std::move(name));
}

Library::Library(void* handle, wire::GetModulePropertiesFunction describe, wire::MakeModuleFunction make,
                 std::string name)
    : handle(handle), describe(describe), make(make), libraryName(std::move(name)) {}

// Only the handle is taken from the source; the function pointers are copied. A source left with a
// null handle closes nothing when it is destroyed.
Library::Library(Library&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)),
      describe(other.describe),
      make(other.make),
      libraryName(std::move(other.libraryName)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        // The library held before is closed before the new handle is taken.
        if (handle) closeLibrary(handle);
        handle = std::exchange(other.handle, nullptr);
        describe = other.describe;
        make = other.make;
        libraryName = std::move(other.libraryName);
    }
    return *this;
}

Library::~Library() {
    if (handle) closeLibrary(handle);
}

}  // namespace plughost
