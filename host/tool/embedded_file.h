// A file compiled into the tool at build time by cmake/embed_files.cmake, so
// that the tool needs no file beside it.
#pragma once

#include <cstddef>
#include <vector>

namespace plughost {

struct EmbeddedFile {
    const char* name;  // a plain file name: index.html, serve.png, ...
    const unsigned char* bytes;
    size_t size;
};

}  // namespace plughost
