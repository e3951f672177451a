// The tool's version (the project's, set once in the top CMakeLists.txt) and
// the target it was built for.
#pragma once

namespace plughost {

const char* toolVersion();  // "1.0.0"
const char* toolTarget();   // "linux32" or "win32"

}  // namespace plughost
