// plughost info: each library's texts and pin descriptions.
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "child/child_process.h"
#include "child/isolation.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "describe/describe.h"
#include "sources/text_values.h"
#include "version.h"
#include "writers/json.h"

namespace plughost::commands {
namespace {

// libraries holds the .sem paths in command-line order; in the isolated child only the first one
// is read.
struct InfoOptions {
    std::vector<std::string> libraries;
    bool json = false;
};

// Keys go in a fixed order, which ordered_json keeps, with the tool version first and each pin's
// direction and datatype given both as numbers and as names.
nlohmann::ordered_json toJson(const ModuleInfo& info) {
    nlohmann::ordered_json json;
    json["version"] = toolVersion();
    json["library"] = info.library;
    json["id"] = info.id;
    json["name"] = info.name;
    json["about"] = info.about;
    json["stamp"] = info.stamp;
    json["pins"] = nlohmann::ordered_json::array();
    for (const PinInfo& pin : info.pins) {
        nlohmann::ordered_json row;
        row["index"] = pin.index;
        row["description"] = pin.description;
        row["name"] = pin.name;
        row["direction"] = pin.direction;
        row["directionName"] = directionName(pin.direction);
        row["datatype"] = pin.datatype;
        row["datatypeName"] = datatypeName(pin.datatype);
        // A missing default or extra becomes JSON null, so it stays distinct from an empty text.
        row["default"] = pin.hasDefault ? nlohmann::ordered_json(pin.defaultText) : nlohmann::ordered_json();
        row["extra"] = pin.hasExtra ? nlohmann::ordered_json(pin.extraText) : nlohmann::ordered_json();
        row["flags"] = pin.flags;
        json["pins"].push_back(row);
    }
    return json;
}

// Left-aligned in a column of at least width; a longer text is kept whole.
std::string padded(const std::string& text, size_t width) {
    // With width 3, "#" becomes "#  "; a ten-character name at width 10 gets no spaces at all.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string toText(const ModuleInfo& info) {
    std::ostringstream out;
    out << "library  " << info.library << "\n";
    out << "id       " << info.id << "\n";
    out << "name     " << info.name << "\n";
    out << "about    ";
    // Each newline in about is followed by nine spaces, the width of "about    ", so later lines
    // line up under the first.
    for (char c : info.about) out << (c == '\n' ? std::string("\n         ") : std::string(1, c));
    out << "\n";
    out << "pins     " << info.pins.size() << "\n";
    const auto row = [&](const std::string& index, const std::string& name, const std::string& direction,
                         const std::string& datatype, const std::string& def, const std::string& extra,
                         const std::string& flags) {
        // Column widths 3, 10, 10, 12, 8 and 15 are shared by the header row and every pin row;
        // flags come last and unpadded.
        out << "  " << padded(index, 3) << " " << padded(name, 10) << " " << padded(direction, 10) << " "
            << padded(datatype, 12) << " " << padded(def, 8) << " " << padded(extra, 15) << " " << flags << "\n";
    };
    row("#", "name", "direction", "datatype", "default", "extra", "flags");
    for (const PinInfo& pin : info.pins)
        row(std::to_string(pin.index), pin.name, directionName(pin.direction), datatypeName(pin.datatype),
            pin.hasDefault ? "\"" + pin.defaultText + "\"" : "-", pin.hasExtra ? "\"" + pin.extraText + "\"" : "-",
            flagsText(pin.flags));
    return out.str();
}

// The parent loops over the libraries and runs each in an isolated child of its own, with the same
// --json and timeout; the child, seeing invocation.isolated, describes only the library it was
// given.
int info(const InfoOptions& options, const Invocation& invocation) {
    if (invocation.isolated) {
        const Library library = loadLibrary(options.libraries.at(0));
        const ModuleInfo module = describeModule(library);
        child::say(options.json ? writers::jsonText(toJson(module)) : toText(module));
        return 0;
    }
    // One child per library; a library that fails is reported on stderr and the
    // others still shown (in a JSON array, null stands in its place).
    int status = 0;
    // A JSON array wraps the output only for two or more libraries: with --json and libraries a
    // and b, where b fails, the output is "[", a's object, ",", "null", "]"; a single library
    // prints its object bare.
    const bool array = options.json && options.libraries.size() > 1;
    if (array) std::cout << "[\n";
    for (size_t i = 0; i < options.libraries.size(); ++i) {
        const std::string& path = options.libraries[i];
        if (i > 0) std::cout << (array ? ",\n" : "\n");
        // Flushed before the child runs, so the separator written here cannot end up after the
        // child's output.
        std::cout.flush();
        int code = 0;
        try {
            Library::checkFile(path);
            // The "--" ends the options, so a path that starts with a dash is still read as the
            // library.
            std::vector<std::string> args = {"info", "--timeout", sources::formatDouble(invocation.timeout)};
            if (options.json) args.push_back("--json");
            args.insert(args.end(), {"--", path});
            child::IsolatedOptions isolated;
            isolated.library = path;
            isolated.timeoutSeconds = invocation.timeout;
            code = child::runIsolatedCommand(invocation.self, args, isolated);
        } catch (const LoadError& error) {
            // Flushed before stderr is written, so the two streams keep their order where they
            // share a terminal or log.
            std::cout.flush();
            std::fprintf(stderr, "plughost: %s\n", error.what());
            code = static_cast<int>(exitCodeOf(error));
        }
        // Standard output that cannot be written fails every library alike: the
        // child has said so once, and the rest would only repeat it.
        if (code == static_cast<int>(ExitCode::OutputNotWritable)) return code;
        if (code != 0 && array) std::cout << "null\n";
        // The first nonzero code is the one the command returns: codes 0, 11, 12 give 11.
        if (status == 0) status = code;
    }
    if (array) std::cout << "]\n";
    return status;
}

}  // namespace

Command registerInfo(CLI::App& app, Invocation& invocation) {
    auto options = std::make_shared<InfoOptions>();
    CLI::App* command = app.add_subcommand("info", "print each library's texts and pin descriptions");
    command->add_option("library", options->libraries, "the .sem files")->required();
    command->add_flag("--json", options->json, "JSON with stable keys (an array for several libraries)");
    addTimeoutOption(*command, invocation.timeout);
    return {command, [options, &invocation] { return info(*options, invocation); }};
}

}  // namespace plughost::commands
