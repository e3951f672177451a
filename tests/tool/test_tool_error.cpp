// What a failure that reaches main exits with, and how messages show text.
#include <doctest/doctest.h>

#include <string>
#include <utility>
#include <vector>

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

TEST_CASE("a byte that is no part of well-formed UTF-8 shows as '?'") {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xf0\x9f\x8e\xb5 \xf4\x8f\xbf\xbf", "\xf0\x9f\x8e\xb5 \xf4\x8f\xbf\xbf"},  // four bytes, up to U+10FFFF
        {"a\xff" "b", "a?b"},                // never in UTF-8
        {"\xc3", "?"},                       // cut short at the end
        {"\xc3(", "?("},                     // a lead byte without its follower
        {"\x80x", "?x"},                     // a follower without its lead
        {"\xc0\xaf", "??"},                  // an overlong '/'
        {"\xe0\x80\xaf", "???"},            // an overlong '/' in three bytes
        {"\xed\xa0\x80", "???"},            // a surrogate
        {"\xf4\x90\x80\x80", "????"},      // past U+10FFFF
        {"\xe2\x82", "??"},                  // three bytes cut short
        {"\xe2\x82\xac\n", "\xe2\x82\xac?"},  // the euro sign, then a line break
    };
    for (const auto& [text, shown] : cases) {
        CAPTURE(text);
        CHECK(oneLine(text) == shown);
    }
}
