// The bounds and rules of patch/limits.h are the ones the shipped schema
// states, and the instance-name rule's code and its pattern agree.
#include <doctest/doctest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "patch/limits.h"

using Json = nlohmann::json;

TEST_CASE("patch.schema.json states the limits the parser holds") {
    std::ifstream file(PATCH_SCHEMA);
    REQUIRE(file);
    const Json schema = Json::parse(file);
    const Json& properties = schema.at("properties");
    // The lower bounds are literals here, while each upper bound must equal its C++ constant.
    CHECK(properties.at("rate").at("minimum") == 1);
    CHECK(properties.at("rate").at("maximum").get<double>() == plughost::kMaxRate);
    CHECK(properties.at("frames").at("minimum") == 1);
    CHECK(properties.at("frames").at("maximum") == plughost::kMaxFrames);
    CHECK(properties.at("block").at("minimum") == 1);
    CHECK(properties.at("block").at("maximum") == plughost::kMaxBlock);
    // The delay is the third item, index 2, of a wire's [from, to, delay] tuple.
    const Json& delay = properties.at("wires").at("items").at("prefixItems").at(2);
    CHECK(delay.at("minimum") == 0);
    CHECK(delay.at("maximum") == plughost::kMaxDelay);
    CHECK(schema.at("$defs").at("instance").at("pattern") == plughost::kInstanceNamePattern);
    // instance.pin: the instance's rule without its end, a dot, and a pin name.
    const std::string instance = plughost::kInstanceNamePattern;
    // Drops the final character, the closing $, and appends a literal dot, one or more characters
    // and $. So a pattern "^X$" must give "^X\..+$".
    CHECK(schema.at("$defs").at("pin").at("pattern") == instance.substr(0, instance.size() - 1) + "\\..+$");
}

TEST_CASE("the instance-name rule and its pattern agree") {
    // Each case is checked against both isInstanceName and the regex, so neither can accept a name
    // the other refuses.
    const std::regex pattern(plughost::kInstanceNamePattern);
    const struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"a", true},     {"_", true},       {"shot_2", true}, {"Z9", true},   {"", false},
        {"2shot", false}, {"shot.OUT", false}, {"a b", false},  {"a-b", false}, {"\xc3\xa9t\xc3\xa9", false},
        {"a\n", false},  {"\n", false},     {"a$", false},
    };
    for (const auto& c : cases) {
        CAPTURE(c.name);
        CHECK(plughost::isInstanceName(c.name) == c.valid);
        // regex_match must match the whole string. So "a\n" and "a$" check that a trailing newline
        // or a literal $ is refused, and the bytes above 0x7F check that non-ASCII names are
        // refused by both.
        CHECK(std::regex_match(c.name, pattern) == c.valid);
    }
}
