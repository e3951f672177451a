// What a failure that reaches main exits with, and how messages show text.
#include <doctest/doctest.h>

#include <new>
#include <stdexcept>

#include "tool_error.h"

using namespace plughost;

TEST_CASE("a failure's exit code and message") {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        ExitCode code;
        const char* message;
    };
    const Case cases[] = {
        {"a tool error keeps its code", std::make_exception_ptr(ToolError(ExitCode::BadSource, "bad source")),
         ExitCode::BadSource, "bad source"},
        // Memory is no fault of the command line.
        {"out of memory", std::make_exception_ptr(std::bad_alloc()), ExitCode::OutOfMemory, "out of memory"},
        {"another exception is a usage error", std::make_exception_ptr(std::invalid_argument("stoi")), ExitCode::Usage,
         "stoi"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        const ToolError error = toolErrorOf(c.failure);
        CHECK(error.code == c.code);
        CHECK(std::string(error.what()) == c.message);
    }
    CHECK(static_cast<int>(ExitCode::OutOfMemory) == 13);  // as the README documents
}

TEST_CASE("text in a message stays on one line") {
    CHECK(ticked(std::string("a\nb\rc\td\x7f" "e\0f", 11)) == "'a?b?c?d?e?f'");
    CHECK(ticked("ünï 名") == "'ünï 名'");  // UTF-8 passes as it is
}
