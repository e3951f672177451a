// plughost validate: the battery of checks over each library (see validate/).
#include "commands/commands.h"
#include "validate/validate.h"

namespace plughost::commands {

int validate(const ValidateOptions& options, const std::string& argv0) { return runValidate(options, argv0); }

}  // namespace plughost::commands
