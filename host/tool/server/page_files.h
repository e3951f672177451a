// The page's files, embedded at build time from host/tool/page/ (see
// embed_page.cmake): the server serves them from memory, so it needs no file
// beside it and works offline.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plughost::server {

struct PageFile {
    const char* name;  // a plain file name: index.html, page.js, ...
    const unsigned char* bytes;
    size_t size;
};

const std::vector<PageFile>& pageFiles();

}  // namespace plughost::server
