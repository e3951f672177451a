/*
 * Returns the version and target strings fixed by build macros.
 */
#include "version.h"

namespace plughost {

const char* toolVersion() { return PLUGHOST_VERSION; }
const char* toolTarget() { return PLUGHOST_TARGET; }

}  // namespace plughost
