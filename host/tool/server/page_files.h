// The page's files, embedded at build time from host/tool/page/ (see
// cmake/embed_files.cmake): the server serves them from memory, so it needs no
// file beside it and works offline.
#pragma once

#include <string>

#include "embedded_file.h"

namespace plughost::server {

using PageFile = EmbeddedFile;

const std::vector<PageFile>& pageFiles();

}  // namespace plughost::server
