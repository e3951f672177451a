// The picture of plughost serve's page that the browser tests make
// (docs/serve.png), compiled into the tool so that the guide, written
// anywhere, shows it.
#pragma once

#include "embedded_file.h"

namespace plughost::guide {

// serve.png, the one file listed.
const std::vector<EmbeddedFile>& screenshots();

}  // namespace plughost::guide
