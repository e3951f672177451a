// Every built deliverable, loaded from its file by our host: its exports and
// imports, its texts byte for byte, its pins, and a short processed signal.
#include <doctest/doctest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "binary_symbols.h"
#include "deliverables.h"
#include "plughost/instance.h"
#include "reference_latch.h"

using namespace testing;

namespace {

// Directory of the built deliverables, fixed at compile time by SEM_DIST_DIR; every test joins a
// file name onto it.
const std::string kDist = SEM_DIST_DIR;

// Shared by three deliverables. It is kept byte for byte, trailing spaces included, because the
// module's reported text is compared with ==.
const char* const kVariableAbout =
    "by Dorne Velloway Sept 2006 \n\nTHIS MODULE IS AN UPFLANKED FLIPFLOP with variable THRESHOLD.\n"
    "******************************************************** \n"
    " An upFlanke is when an input from under crosses the Threshold to equal or over \n"
    " upFlanke at upSET puts the Output to high (5 Volts)\n upFlanke at upRESET takes the Output to 0 Volt. \n"
    " enjoy Patchmill !!! ";

// One expected pin. direction is compared as a plain number with the module's, and a null
// defaultValue or extraText expects the module to report none.
struct PinRow {
    const char* name;
    int32_t direction;
    const char* defaultValue;
    const char* extraText;
};

// One row per shipped file: the file name, the id, name and about text its module reports, its
// pins in order, and the reference latch's config.
struct Deliverable {
    const char* file;
    const char* id;
    const char* name;
    const char* about;
    std::vector<PinRow> pins;
    LatchConfig config;
};

// Pins every deliverable starts with, in order; with() appends the extra ones.
const std::vector<PinRow> kLatchPins = {{"upSET", 0, "0", nullptr}, {"upRESET", 0, "0", nullptr}, {"OUT", 1, nullptr, nullptr}};
const PinRow kThresholdInput{"Threshold", 0, "3.33", "12,-12,12,-12"};

// rows is taken by value, so the shared list is copied and stays as it is.
std::vector<PinRow> with(std::vector<PinRow> rows, std::initializer_list<PinRow> more) {
    rows.insert(rows.end(), more);
    return rows;
}

// Each row must name a file that deliverableFiles() lists, and the reverse; the second test checks
// both.
const Deliverable kDeliverables[] = {
    {"Ombrel Latch.sem", "Ombrel Latch", "Dorns Ombrel Latch",
     "by Dorne V. Sept 2006 \n This Module is an upFlanked FlipFlop\n ****************************************** \n"
     " an upFlanke here is when the level comes from under the Threshold \n and goes over or equal to it.\n"
     "  In this Module the Threshold is fixed at 3.333 Volt.",
     kLatchPins, kOmbrelLatch},
    {"KestrineN.sem", "Kestrine_n", "Dorns Kestrine_n", kVariableAbout,
     with(kLatchPins, {kThresholdInput, {"negOUT", 1, nullptr, nullptr}}), kKestrineN},
    {"pSKestrineN.sem", "pSKestrine_n", "Dorns pSKestrine_n",
     "by Dorne Velloway Sept 2006 \n\nTHIS MODULE IS AN\n UPFLANKED FLIPFLOP with variable THRESHOLD\n"
     " and priority at SET\n******************************************************** \n"
     " An upFlanke is when an input from under crosses the Threshold to equal or over \n"
     " upFlanke at upSET puts the Output to high (5 Volts)\n upFlanke at upRESET takes the Output to 0 Volt. \n"
     " enjoy Patchmill !!! ",
     with(kLatchPins, {kThresholdInput, {"negOUT", 1, nullptr, nullptr}}), kPSKestrineN},
    {"Ombrel_Latch2.sem", "Ombrel_Latch2", "Dornes Ombrel_Latch2", kVariableAbout,
     with(kLatchPins, {{"Threshold", 3, "3.333", nullptr}}), kOmbrelLatch2},
    {"Kestrine.sem", "Kestrine Gate", "Dorns Kestrine Latch3", kVariableAbout, with(kLatchPins, {kThresholdInput}),
     kKestrine},
};

}  // namespace

TEST_CASE("the about texts are the exact bytes") {
    // Pins the length and the star runs with their trailing space, so an edit that trims spaces or
    // stars fails here with a plain message.
    CHECK(std::strlen(kDeliverables[0].about) == 259);
    CHECK(std::string(kDeliverables[0].about).find(std::string(42, '*') + " \n") != std::string::npos);
    CHECK(std::string(kVariableAbout).find("\n" + std::string(56, '*') + " \n") != std::string::npos);
}

TEST_CASE("the table covers what the build ships") {
    std::vector<std::string> tabled;
    // Both lists are sorted so order does not matter; a shipped file without a row, or a row for
    // an unshipped file, fails the check.
    for (const Deliverable& d : kDeliverables) tabled.push_back(d.file);
    std::sort(tabled.begin(), tabled.end());
    std::vector<std::string> shipped = deliverableFiles();
    std::sort(shipped.begin(), shipped.end());
    CHECK(tabled == shipped);
}

TEST_CASE("every deliverable in dist exports exactly the two entry points") {
    for (const Deliverable& d : kDeliverables) {
        CAPTURE(d.file);
        const BinarySymbols symbols = readSymbols(kDist + "/" + d.file);
        // Any other visible symbol, or a missing one, fails.
        CHECK(symbols.exports == std::set<std::string>{"getModuleProperties", "makeModule"});
#if defined(_WIN32)
        CHECK(symbols.format == "PE32 i386");
        // The import list must be exactly these two libraries.
        CHECK(symbols.importedLibraries == std::set<std::string>{"KERNEL32.dll", "msvcrt.dll"});
#else
        CHECK(symbols.format == "ELF32 i386");
#endif
    }
}

#if defined(_WIN32)
TEST_CASE("every shipped PE file carries the project's version resource") {
    unsigned version[3] = {};
    // SEM_VERSION must parse as three numbers, e.g. "1.4.2", which expects file and product
    // versions 1.4.2.0.
    REQUIRE(std::sscanf(SEM_VERSION, "%u.%u.%u", &version[0], &version[1], &version[2]) == 3);
    struct Shipped {
        std::string file;
        uint32_t fileType;
    };
    // The host executable is checked along with the modules: file type 1 for it and 2 for each
    // deliverable.
    std::vector<Shipped> shipped = {{"plughost.exe", 1}};
    for (const Deliverable& d : kDeliverables) shipped.push_back({d.file, 2});
    for (const Shipped& s : shipped) {
        CAPTURE(s.file);
        VersionResource resource = readVersionResource(kDist + "/" + s.file);
        for (int i = 0; i < 3; ++i) {
            CHECK(resource.fileVersion[i] == version[i]);
            CHECK(resource.productVersion[i] == version[i]);
        }
        CHECK(resource.fileVersion[3] == 0);
        CHECK(resource.productVersion[3] == 0);
        CHECK(resource.fileType == s.fileType);
        CHECK(resource.strings["FileVersion"] == SEM_VERSION);
        CHECK(resource.strings["ProductVersion"] == SEM_VERSION);
        CHECK(resource.strings["ProductName"] == SEM_PRODUCT_NAME);
        CHECK(resource.strings["OriginalFilename"] == s.file);
        // The description opens with the module's (or the tool's) name.
        const std::string stem = s.file.substr(0, s.file.rfind('.'));
        // rfind at position 0 tests a prefix: "Kestrine.sem" has stem "Kestrine", so the text must
        // begin "Kestrine: " and be longer than 18 characters.
        CHECK(resource.strings["FileDescription"].rfind(stem + ": ", 0) == 0);
        CHECK(resource.strings["FileDescription"].size() > stem.size() + 10);
    }
}
#endif

TEST_CASE("every deliverable in dist describes itself and its pins") {
    for (const Deliverable& d : kDeliverables) {
        CAPTURE(d.file);
        plughost::Library library = plughost::Library::load(kDist + "/" + d.file);
        // The properties land in a 24-byte buffer prefilled with 0xEE, so bytes the module must
        // leave alone can be checked afterwards.
        unsigned char bytes[24];
        std::memset(bytes, 0xEE, sizeof bytes);
        auto* properties = reinterpret_cast<plughost::wire::ModuleProperties*>(bytes);
        REQUIRE(library.getModuleProperties()(0, properties) == 1);
        CHECK(std::string(properties->id) == d.id);
        CHECK(std::string(properties->name) == d.name);
        CHECK(std::string(properties->about) == d.about);
        CHECK(properties->stamp == 2230);
        // Bytes 12 to 19 must still hold the fill.
        CHECK(std::all_of(bytes + 12, bytes + 20, [](unsigned char b) { return b == 0xEE; }));

        auto instance = plughost::Instance::make(library);
        REQUIRE(instance);
        REQUIRE(instance->pins().size() == d.pins.size());
        for (size_t i = 0; i < d.pins.size(); ++i) {
            CAPTURE(i);
            const plughost::wire::PinProperties& p = instance->pins()[i].properties;
            const PinRow& row = d.pins[i];
            CHECK(std::string(p.name) == row.name);
            CHECK(p.direction == row.direction);
            CHECK(p.datatype == 5);
            CHECK(p.flags == 0u);
            CHECK(p.variableAddress != nullptr);
            // Null is turned into "(none)" on both sides, so a null from either side is compared
            // without being dereferenced.
            CHECK(std::string(p.defaultValue ? p.defaultValue : "(none)") == (row.defaultValue ? row.defaultValue : "(none)"));
            CHECK(std::string(p.extraText ? p.extraText : "(none)") == (row.extraText ? row.extraText : "(none)"));
        }
    }
}

TEST_CASE("every deliverable in dist processes a short signal as the rules say") {
    // Set and reset pulses against a threshold that steps from 0.333 to 0.2, with a same-sample crossing.
    const std::vector<float> set = {0, 0.4f, 0.4f, 0, 0, 0.25f, 0, 0.5f, 0, 0, 0.9f, 0.9f};
    const std::vector<float> reset = {0, 0, 0, 0.5f, 0, 0, 0.25f, 0.5f, 0, 0, 0, 0.9f};
    const std::vector<float> threshold = {0.333f, 0.333f, 0.333f, 0.333f, 0.333f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f};
    const auto frames = static_cast<int32_t>(set.size());
    for (const Deliverable& d : kDeliverables) {
        CAPTURE(d.file);
        plughost::Library library = plughost::Library::load(kDist + "/" + d.file);
        auto instance = plughost::Instance::make(library);
        // Indexed by pin position: set, reset, output, threshold, and the second output. The
        // outputs start at -1 so that unwritten samples show. Only the first d.pins.size() buffers
        // are bound, so a three-pin module leaves the last two alone.
        std::vector<float> buffers[5] = {set, reset, std::vector<float>(frames, -1.0f), threshold,
                                         std::vector<float>(frames, -1.0f)};
        for (size_t pin = 0; pin < d.pins.size(); ++pin) instance->bindBuffer(static_cast<int32_t>(pin), buffers[pin].data());
        instance->open();
        CHECK(instance->routineChanges == 1);
        // The run is split at frame 5, where the threshold steps, so state must carry across the
        // two calls.
        instance->process(0, 5);
        instance->process(5, frames - 5);

        // The reference is opened with the first threshold value and then stepped once per frame;
        // each output must equal it exactly, with float ==.
        ReferenceLatch reference(d.config);
        reference.open(&threshold[0]);
        for (int32_t i = 0; i < frames; ++i) {
            CAPTURE(i);
            CHECK(buffers[2][i] == reference.step(set[i], reset[i], threshold[i]));
            // Only configs with the complementary output check it, which is bound to buffers[4].
            if (d.config.complementary) CHECK(buffers[4][i] == reference.negOut());
        }
        CHECK(instance->close());
    }
    // Checked once, after every deliverable has been run.
    CHECK(plughost::Instance::strayRequests().empty());
}
