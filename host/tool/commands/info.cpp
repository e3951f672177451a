// plughost info: each library's texts and pin descriptions.
#include <cstdio>
#include <iostream>

#include "child/isolation.h"
#include "commands/commands.h"
#include "describe.h"
#include "writers/json.h"

namespace plughost::commands {

int info(const InfoOptions& options, const Invocation& invocation) {
    if (invocation.isolated) {
        const Library library = loadLibrary(options.libraries.at(0));
        const ModuleInfo module = describeModule(library);
        if (options.json)
            std::cout << writers::jsonText(toJson(module));
        else
            std::cout << toText(module);
        return 0;
    }
    // One child per library; a library that fails is reported on stderr and the
    // others still shown (in a JSON array, null stands in its place).
    int status = 0;
    const bool array = options.json && options.libraries.size() > 1;
    if (array) std::cout << "[\n";
    for (size_t i = 0; i < options.libraries.size(); ++i) {
        const std::string& path = options.libraries[i];
        if (i > 0) std::cout << (array ? ",\n" : "\n");
        std::cout.flush();
        int code = 0;
        try {
            Library::checkFile(path);
            std::vector<std::string> args = {"__isolated", "info", path, "--timeout", std::to_string(invocation.timeout)};
            if (options.json) args.push_back("--json");
            code = child::runIsolated(invocation.self, args, path, invocation.timeout);
        } catch (const LoadError& error) {
            std::cout.flush();
            std::fprintf(stderr, "plughost: %s\n", error.what());
            code = static_cast<int>(exitCodeOf(error));
        }
        if (code != 0 && array) std::cout << "null\n";
        if (status == 0) status = code;
    }
    if (array) std::cout << "]\n";
    return status;
}

}  // namespace plughost::commands
