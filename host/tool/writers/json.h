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

// jsonText's bytes for an object written a member at a time, and an array
// member an element at a time: a document with a long array (a patch's
// instances) is never held whole as JSON values.
class JsonTextStream {
public:
    void member(const std::string& key, const nlohmann::ordered_json& value);
    void beginArray(const std::string& key);
    void element(const nlohmann::ordered_json& value);
    void endArray();
    // The document; the stream is empty after.
    std::string finish();

private:
    void key(const std::string& key);
    std::string text = "{";
    bool firstMember = true;
    bool firstElement = true;
};

}  // namespace plughost::writers
