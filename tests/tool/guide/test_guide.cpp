// The guide: pin roles and scenarios derived from pin descriptions, the
// threshold found on the module, the scenarios run through each deliverable
// class, and the page's treatment of module texts.
#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "harness.h"
#include "guide/page.h"
#include "guide/patch_example.h"
#include "guide/scenarios.h"
#include "guide/screenshot.h"
#include "writers/xml.h"
#include "plughost/float_bits.h"
#include "subjects.h"

using namespace plughost;
using namespace plughost::guide;

namespace {

// A pin as moduleWith needs it: its name, its direction, and its default text, which is null for a
// pin without a default.
struct PinSketch {
    const char* name;
    int32_t direction;
    const char* defaultText;
};

// Builds a module description from sketches. Each pin's index is its place in the list, its
// default flag is set exactly when a default text is given, and its other fields are the same for
// every pin.
ModuleInfo moduleWith(std::initializer_list<PinSketch> pins) {
    ModuleInfo module{"sketch.sem", "Sketch", "A sketch", "about", 0, {}};
    for (const PinSketch& pin : pins) {
        const auto index = static_cast<int32_t>(module.pins.size());
        module.pins.push_back({index, index, pin.name, pin.direction, 5, pin.defaultText != nullptr,
                               pin.defaultText ? pin.defaultText : "", false, "", 0, true});
    }
    return module;
}

// The one src= a page may have: the picture of serve's page, inline as a PNG
// (it cannot name an address: base64 has no ':' and no '/' twice after "data:").
void checkOnlyTheInlinePicture(const std::string& page) {
    // The page's first src= must be exactly the base64 of the first embedded screenshot, and no
    // second src= may follow it.
    const EmbeddedFile& picture = screenshots().front();
    const std::string src = "src=\"data:image/png;base64," + writers::base64(picture.bytes, picture.size) + "\"";
    const size_t at = page.find("src=");
    REQUIRE(at != std::string::npos);
    CHECK(page.compare(at, src.size(), src) == 0);
    CHECK(page.find("src=", at + 1) == std::string::npos);
    CHECK(page.find("<img alt=\"The page of plughost serve after running one-shot.json") != std::string::npos);
    // A PNG file starts with its signature, in base64 "iVBORw0KGgo".
    CHECK(src.compare(0, 38, "src=\"data:image/png;base64,iVBORw0KGgo") == 0);
}

std::vector<std::string> keysOf(const std::vector<Scenario>& scenarios) {
    std::vector<std::string> keys;
    for (const Scenario& scenario : scenarios) keys.push_back(scenario.key);
    return keys;
}

// The frames of the changes on one pin, in the order the run recorded them.
std::vector<int64_t> changeFrames(const ScenarioRun& run, int32_t pin) {
    std::vector<int64_t> frames;
    for (const OutputChange& change : run.changes)
        if (change.pin == pin) frames.push_back(change.frame);
    return frames;
}

const ScenarioRun& runNamed(const ModuleGuide& guide, const std::string& key) {
    for (const ScenarioRun& run : guide.runs)
        if (run.scenario.key == key) return run;
    // FAIL ends the test case; the throw only gives the function a way out without a return value.
    FAIL("no scenario " << key);
    throw std::logic_error("unreachable");
}

}  // namespace

// The cases show how roles are picked. Set and reset go by name when the names say so, and
// otherwise to the first two inputs in order. A direction-3 pin, or an input named like a
// threshold, becomes the threshold and stops being a trigger. -1 means there is no such role.
TEST_CASE("pin roles come from the pins' names and directions") {
    struct Case {
        const char* what;
        ModuleInfo module;
        std::vector<int32_t> triggers;
        int32_t set, reset, threshold;
        std::vector<int32_t> outputs;
    };
    const Case cases[] = {
        {"fixed latch", moduleWith({{"upSET", 0, "0"}, {"upRESET", 0, "0"}, {"OUT", 1, nullptr}}), {0, 1}, 0, 1, -1, {2}},
        {"threshold pin of direction 3 and two outputs",
         moduleWith({{"upSET", 0, "0"}, {"upRESET", 0, "0"}, {"OUT", 1, nullptr}, {"Threshold", 3, "3.333"}, {"negOUT", 1, nullptr}}),
         {0, 1}, 0, 1, 3, {2, 4}},
        {"reset described first", moduleWith({{"Reset", 0, "0"}, {"set", 0, "0"}, {"Q", 1, nullptr}}), {0, 1}, 1, 0, -1, {2}},
        {"names that say nothing", moduleWith({{"GATE", 0, "0"}, {"CLOCK", 0, "0"}, {"Q", 1, nullptr}}), {0, 1}, 0, 1, -1, {2}},
        {"one trigger beside a threshold", moduleWith({{"thresh", 0, "1"}, {"IN", 0, "0"}, {"OUT", 1, nullptr}}), {1}, 1, -1, 0, {2}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const PinRoles roles = rolesOf(c.module);
        CHECK(roles.triggers == c.triggers);
        CHECK(roles.set == c.set);
        CHECK(roles.reset == c.reset);
        CHECK(roles.threshold == c.threshold);
        CHECK(roles.outputs == c.outputs);
    }
}

// Keys follow from the roles: moving-threshold appears only with a threshold input and same-sample
// only with two triggers. Keys are made from pin names with spaces turned into '-', and a repeated
// name gets the suffix -1. A module with no input gets no scenario.
TEST_CASE("the standard scenarios follow from the pins described") {
    struct Case {
        const char* what;
        ModuleInfo module;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"threshold input",
         moduleWith({{"upSET", 0, "0"}, {"upRESET", 0, "0"}, {"OUT", 1, nullptr}, {"Threshold", 0, "3.33"}}),
         {"rise-upSET", "rise-upRESET", "at-threshold", "hold", "same-sample", "moving-threshold", "nan"}},
        {"fixed threshold", moduleWith({{"upSET", 0, "0"}, {"upRESET", 0, "0"}, {"OUT", 1, nullptr}}),
         {"rise-upSET", "rise-upRESET", "at-threshold", "hold", "same-sample", "nan"}},
        {"one input", moduleWith({{"IN", 0, "0"}, {"OUT", 1, nullptr}}), {"rise-IN", "at-threshold", "hold", "nan"}},
        {"two inputs of one name", moduleWith({{"a b", 0, "0"}, {"a b", 0, "0"}, {"OUT", 1, nullptr}}),
         {"rise-a-b", "rise-a-b-1", "at-threshold", "hold", "same-sample", "nan"}},
        {"no input", moduleWith({{"OUT", 1, nullptr}}), {}},
    };
    const float threshold = 0.333f;
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const PinRoles roles = rolesOf(c.module);
        const std::vector<Scenario> scenarios = standardScenarios(c.module, roles, {Threshold::Source::Pin, threshold});
        CHECK(keysOf(scenarios) == c.keys);
        for (const Scenario& scenario : scenarios) {
            CAPTURE(scenario.key);
            CHECK(!scenario.title.empty());
            CHECK(!scenario.stimulus.empty());
            // Every scenario drives every pin that is not an output, with one sample per frame.
            CHECK(scenario.inputs.size() == c.module.pins.size() - roles.outputs.size());
            for (const auto& [pin, samples] : scenario.inputs) CHECK(samples.size() == static_cast<size_t>(scenario.frames));
        }
    }
    // Exactly the threshold, and the float just below it, on the set input.
    const ModuleInfo module = moduleWith({{"upSET", 0, "0"}, {"OUT", 1, nullptr}});
    // For a one-input module the keys are rise-upSET, at-threshold, hold and nan, so element 1 is
    // at-threshold; nextafter toward 0 gives the largest float below 0.333f.
    const Scenario atThreshold = standardScenarios(module, rolesOf(module), {Threshold::Source::Probed, threshold})[1];
    const std::vector<float>& set = atThreshold.inputs.at(0);
    CHECK(std::count(set.begin(), set.end(), threshold) > 0);
    CHECK(std::count(set.begin(), set.end(), std::nextafter(threshold, 0.0f)) > 0);
}

// In both Pin cases the expected value is a tenth of the default text, 3.33 to 0.333f and 3.333 to
// 0.3333f, compared bit for bit so a value one float off fails.
TEST_CASE("the threshold comes from the threshold pin's default or from the module itself") {
    struct Case {
        const char* what;
        Library library;
        Threshold::Source source;
        float value;
    };
    Case cases[] = {
        {"fixed, found by stepping an input", testing::linkedIn<latch::OmbrelLatchModule>(), Threshold::Source::Probed, 0.333f},
        {"Threshold input, default 3.33", testing::linkedIn<latch::KestrineModule>(), Threshold::Source::Pin, 0.333f},
        {"direction-3 pin, default 3.333", testing::linkedIn<latch::OmbrelLatch2Module>(), Threshold::Source::Pin, 0.3333f},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const ModuleInfo module = describeModule(c.library);
        const Threshold threshold = findThreshold(c.library, module, rolesOf(module));
        CHECK(threshold.source == c.source);
        CHECK(bitsOf(threshold.value) == bitsOf(c.value));
    }
}

// The five deliverables share every change frame except in two places: which input wins on the
// same sample, and the NaN scenario, where only Ombrel Latch differs.
TEST_CASE("each deliverable class shows its rules in the scenarios") {
    struct Case {
        const char* what;
        Library library;
        const char* winner;
        std::vector<int64_t> nanChanges;  // OUT: a NaN threshold blocks the reset at 11; without one the reset lands
    };
    Case cases[] = {
        {"Ombrel Latch", testing::linkedIn<latch::OmbrelLatchModule>(), "upRESET wins", {5, 11}},
        {"KestrineN", testing::linkedIn<latch::KestrineNModule>(), "upRESET wins", {5}},
        {"pSKestrineN", testing::linkedIn<latch::PSKestrineNModule>(), "upSET wins", {5}},
        {"Ombrel_Latch2", testing::linkedIn<latch::OmbrelLatch2Module>(), "upRESET wins", {5}},
        {"Kestrine", testing::linkedIn<latch::KestrineModule>(), "upRESET wins", {5}},
    };
    constexpr int32_t kOut = 2;
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const ModuleGuide guide = guideFor(c.library, "x.sem");
        CHECK(changeFrames(runNamed(guide, "rise-upSET"), kOut) == std::vector<int64_t>{4});
        CHECK(changeFrames(runNamed(guide, "rise-upRESET"), kOut) == std::vector<int64_t>{2, 8});
        // The step just below the threshold at 3 does nothing; exactly at it, at 9, sets.
        CHECK(changeFrames(runNamed(guide, "at-threshold"), kOut) == std::vector<int64_t>{9});
        // The dip above the threshold and the second crossing at 7 change nothing.
        CHECK(changeFrames(runNamed(guide, "hold"), kOut) == std::vector<int64_t>{2, 12});
        // The outcome text must end with the winner's words and have more text before them.
        const ScenarioRun& same = runNamed(guide, "same-sample");
        CHECK(same.outcome.size() > std::string(c.winner).size());
        CHECK(same.outcome.compare(same.outcome.size() - std::strlen(c.winner), std::string::npos, c.winner) == 0);
        CHECK(changeFrames(runNamed(guide, "nan"), kOut) == c.nanChanges);
        if (guide.roles.threshold >= 0)  // pulses at the threshold's default cross only while the ramp is at or below it
            CHECK(changeFrames(runNamed(guide, "moving-threshold"), kOut) == std::vector<int64_t>{2, 5, 8, 11});
        // Every run's outcome text starts with OUT.
        for (const ScenarioRun& run : guide.runs) {
            CAPTURE(run.scenario.key);
            CHECK(run.outcome.find("OUT") == 0);
        }
    }
}

// The about text, id and file name each go through the page's escaping: < > and & become entities,
// the apostrophe becomes &#39;, and the control byte 0x01 becomes U+FFFD, the bytes EF BF BD.
TEST_CASE("module texts reach the page exact, escaped and valid") {
    ModuleGuide guide = guideFor(testing::linkedIn<latch::KestrineNModule>(), "Kestrine <N>.sem");
    guide.module.about = "first <line>\n  second & \x01 last";
    guide.module.id = "it's";
    const std::string page = guidePage({modulePart(guide, 0)}, {}, "plughost test");
    CHECK(page.find("<pre class=\"about\">first &lt;line&gt;\n  second &amp; \xEF\xBF\xBD last</pre>") != std::string::npos);
    CHECK(page.find("data-module-id=\"it&#39;s\"") != std::string::npos);
    CHECK(page.find("Kestrine &lt;N&gt;.sem") != std::string::npos);
    // Self-contained: nothing that fetches or runs, and no address of any kind.
    for (const char* banned : {"://", "<script", "url(", "@import", "<link", "<iframe", "<object"})
        CHECK_MESSAGE(page.find(banned) == std::string::npos, banned);
    checkOnlyTheInlinePicture(page);
    // Apart from newline and tab, no control byte below 0x20 is left anywhere on the page.
    CHECK(std::none_of(page.begin(), page.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t';
    }));
}

TEST_CASE("an example patch's section: its texts escaped, its plot inline and naming no address") {
    SvgPlot plot({{"a<b.OUT", true}}, 4, "x&y.json", 48000);
    const float level[] = {0, 0.5f, 0.5f, 0};
    const float* lanes[] = {level};
    plot.add(lanes, 0, 4);
    plot.change({0, 1, 0.5f});
    PatchExample example{"x&y.json", "starts <here> & \x01 ends", "4 frames at 48000 Hz, blocks of 4",
                         {{"a", "A <1>.sem"}}, {"a.OUT -> a.upSET, delay 2"}, plot.text(SvgPlot::Use::InPage),
                         {"a<b.OUT (output): from 0 V, 2 changes: up at 1, down at 3"}};
    // Passing the same example at places 0 and 1 gives the anchors p1 and p2, so anchors are
    // numbered from 1.
    const std::string page = guidePage({}, {patchPart(example, 0), patchPart(example, 1)}, "plughost test");
    CHECK(page.find("<p class=\"comment\">starts &lt;here&gt; &amp; \xEF\xBF\xBD ends</p>") != std::string::npos);
    CHECK(page.find("a (A &lt;1&gt;.sem)") != std::string::npos);
    CHECK(page.find("a.OUT -&gt; a.upSET, delay 2") != std::string::npos);
    CHECK(page.find("<li>a&lt;b.OUT (output): from 0 V, 2 changes: up at 1, down at 3</li>") != std::string::npos);
    // Each patch has its anchor, listed once in the contents.
    for (const char* anchor : {"id=\"p1\"", "id=\"p2\"", "href=\"#p1\"", "href=\"#p2\"", "href=\"#patches\""}) {
        const size_t first = page.find(anchor);
        CHECK_MESSAGE(first != std::string::npos, anchor);
        CHECK_MESSAGE(page.find(anchor, first + 1) == std::string::npos, anchor);
    }
    // The plot in the page is inline SVG with no namespace declaration, which the xmlns entry in
    // the banned list below checks.
    CHECK(page.find("<svg class=\"plot\"") != std::string::npos);
    CHECK(page.find("0 modules and 2 example patches") != std::string::npos);
    for (const char* banned : {"://", "xmlns", "<script"}) CHECK_MESSAGE(page.find(banned) == std::string::npos, banned);
    checkOnlyTheInlinePicture(page);
    // Written to a file of its own, the plot names its namespace.
    CHECK(plot.text().find("<svg xmlns=") == 0);
}
