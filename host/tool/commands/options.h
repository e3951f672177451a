// Option rules more than one command shares.
#pragma once

#include <cstdint>

#include <CLI/CLI.hpp>

#include "child/timeout.h"

namespace plughost::commands {

// A whole number in decimal digits from 0 to max ('+' allowed, leading zeros
// read as decimal, never as octal or hex); anything else is a usage error
// naming the option. Every integer option takes it.
CLI::Validator wholeNumber(uint64_t max);

// A number in decimal notation (an exponent allowed, never hex); anything
// else is a usage error naming the option. Every real-valued option takes it.
CLI::Validator decimalNumber();

// The timeout rule as a check on an option's text.
CLI::Validator timeoutSeconds();
// --timeout for commands that run module code, into seconds.
void addTimeoutOption(CLI::App& command, double& seconds);

}  // namespace plughost::commands
