// plughost serve's request bodies and query numbers on any input: the
// readers the API's handlers use, with the server's own limits. Each either
// gives values within their ranges or refuses with an ApiError 4xx whose
// message is one line of our own; any other exception, a value out of range
// or a number that passes in another spelling is a finding.
//
// The first byte picks what is read:
//   0 the save body, 1 the run (and check) body, 4 the kept-edits body, as
//     JSON text in the rest;
//   2 every field of each body in turn, replaced in a valid body by a value
//     of every JSON type made from the rest's bytes;
//   3 a query (the rest as "k=v&..."), each number read as the view and
//     change requests read theirs.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "server/api_error.h"
#include "server/body_fields.h"
#include "server/request_checks.h"

using namespace plughost;
using namespace plughost::server;
using Json = nlohmann::json;

namespace {

const Json kSave = {{"name", "x.json"}, {"text", "{}"}, {"version", nullptr}, {"overwrite", false}};
const Json kRun = {{"name", "x.json"}, {"text", "{}"}, {"frames", 100}, {"rate", 48000},
                   {"block", 64},      {"sleep", true}, {"verify", false}};
const Json kKeep = {{"name", "x.json"}, {"text", "{}"}, {"version", nullptr}};

enum class Body { Save, Run, Keep };

// A value of one JSON type from the bytes given.
Json valueOfType(unsigned type, const uint8_t* data, size_t size) {
    int64_t word = 0;
    std::memcpy(&word, data, std::min(size, sizeof word));
    double real = 0;
    std::memcpy(&real, data, std::min(size, sizeof real));
    const std::string text(reinterpret_cast<const char*>(data), size);
    switch (type % 10) {
    case 0: return nullptr;
    case 1: return size > 0 && (data[0] & 1);
    case 2: return word;
    case 3: return static_cast<uint64_t>(word);
    case 4: return real;
    case 5: return text;
    case 6: return Json::array({text, word});
    case 7: return Json{{text, word}};
    case 8: return -static_cast<int64_t>(static_cast<uint64_t>(word) >> 1);
    default: return std::to_string(word);
    }
}

void readBody(Body kind, const Json& body) {
    if (kind == Body::Save) {
        readSaveBody(body);
        return;
    }
    if (kind == Body::Keep) {
        readKeepBody(body);
        return;
    }
    const RunBody read = readRunBody(body);
    if (read.frames && (*read.frames < 1 || *read.frames > kServedFrameCap)) std::abort();
    if (read.block && (*read.block < 1 || *read.block > kMaxBlock)) std::abort();
    if (read.rate && (!std::isfinite(*read.rate) || !(*read.rate > 0))) std::abort();
}

// Refusals must be 4xx with one line of our own; anything else thrown ends the run as a finding.
template <typename Read>
void refusedWell(Read read) {
    try {
        read();
    } catch (const ApiError& error) {
        const int status = static_cast<int>(error.status);
        const std::string message = error.what();
        if (status < 400 || status >= 500 || message.empty() || message.find('\n') != std::string::npos) std::abort();
    }
}

void readQuery(const std::string& query) {
    const std::optional<Target> target = parseTarget("/api/run/1/view?" + query);
    if (!target) return;
    for (const auto& [key, text] : target->query) {
        const std::optional<int64_t> value = wholeNumber(text, -1, kServedFrameCap);
        if (!value) continue;
        // Only the number's own spelling passes: no sign, space or base of another reading.
        if (*value < -1 || *value > kServedFrameCap || text.empty() || text.find_first_not_of("-0123456789") != std::string::npos)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned mode = data[0] % 5;
    const uint8_t* rest = data + 1;
    const size_t left = size - 1;
    const std::string text(reinterpret_cast<const char*>(rest), left);
    if (mode < 2 || mode == 4) {
        const Body kind = mode == 0 ? Body::Save : mode == 1 ? Body::Run : Body::Keep;
        refusedWell([&] { readBody(kind, bodyObject(text)); });
    }
    if (mode == 3) refusedWell([&] { readQuery(text); });
    if (mode != 2) return 0;
    for (const auto& [bodyKind, valid] : {std::pair<Body, const Json&>{Body::Save, kSave}, {Body::Run, kRun}, {Body::Keep, kKeep}})
        for (size_t field = 0; field < valid.size(); ++field)
            for (unsigned type = 0; type < 10; ++type) {
                Json body = valid;
                auto at = body.begin();
                std::advance(at, field);
                *at = valueOfType(type, rest, left);
                const Body kind = bodyKind;
                refusedWell([&] { readBody(kind, body); });
            }
    return 0;
}
