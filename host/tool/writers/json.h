// The JSON documents the tool prints (info, run, validate).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace plughost::writers {

// The document with two-space indents and a closing line feed. Every string
// in it, keys included, is read by the tool's text rule first: a module text
// or a file name that is not UTF-8 is printed, never a reason to fail.
std::string jsonText(const nlohmann::ordered_json& document);
// The same on one line, without its line feed: a document passed between processes.
std::string jsonLine(const nlohmann::ordered_json& document);

}  // namespace plughost::writers
