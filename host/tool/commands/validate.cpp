// plughost validate: the battery of checks over each library (see validate/).
#include "commands/commands.h"

namespace plughost::commands {

int validate(const ValidateOptions& options, const Invocation& invocation) {
    return runValidate(options, invocation.self);
}

}  // namespace plughost::commands
