// plughost info: a library's texts and pin descriptions.
#include <iostream>

#include "commands/commands.h"
#include "describe.h"

namespace plughost::commands {

int info(const InfoOptions& options) {
    const ModuleInfo module = describeModule(loadLibrary(options.library));
    if (options.json)
        std::cout << toJson(module).dump(2) << "\n";
    else
        std::cout << toText(module);
    return 0;
}

}  // namespace plughost::commands
