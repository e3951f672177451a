// A patch rendered on several threads gives what it gives on one: every
// recorded sample and every summary field but the times, for the jobs a
// user runs (noise on many instances, a chain, one-frame loops, a patch
// mostly asleep, file and pulse sources) at block sizes from 1 to 4096; the
// split those threads share out; and the failure a run meets first.
// Linked in: the renders split the patch as finely as it goes.
#include <doctest/doctest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "patch/engine.h"
#include "patch_test_support.h"
#include "writers/output_file.h"

using namespace plughost;
using namespace plughost::patch;
using Json = nlohmann::json;

namespace {

// `count` KestrineN instances, each on noise of its own, as the benchmarks run them.
Json noiseJob(int count) {
    Json patch = {{"modules", Json::object()}, {"inputs", Json::object()}, {"record", Json::array()}};
    for (int i = 0; i < count; ++i) {
        const std::string name = "k" + std::to_string(i);
        patch["modules"][name] = patch_test::deliverable("KestrineN");
        patch["inputs"][name + ".upSET"] = "noise:seed=" + std::to_string(2 * i + 1) + ",min=0,max=1";
        patch["inputs"][name + ".upRESET"] = "noise:seed=" + std::to_string(2 * i + 2) + ",min=0,max=1";
        if (i % std::max(1, count / 4) == 0) patch["record"].push_back(name + ".OUT");
    }
    patch["record"].push_back("k" + std::to_string(count - 1) + ".negOUT");
    return patch;
}

// KestrineN on noise, each at a Threshold of its own: more values than the
// render keeps blocks of, so that the last instances' thresholds are written
// before each of their calls.
Json distinctThresholds() {
    const auto count = static_cast<int>(plughost::patch::Render::kPooledConstants) + 6;
    Json patch = noiseJob(count);
    for (int i = 0; i < count; ++i) patch["inputs"]["k" + std::to_string(i) + ".Threshold"] = std::to_string(0.3 + i / 1000.0);
    for (int i = count - 6; i < count; ++i) patch["record"].push_back("k" + std::to_string(i) + ".OUT");
    return patch;
}

// Thirty instances of every deliverable in a row, each set by the one
// before without a delay; every odd one reset by the one three before a
// hundred frames late (a block or more apart, or not, by the block size).
Json chain() {
    Json patch = {{"modules", Json::object()}, {"inputs", Json::object()}, {"wires", Json::array()}, {"record", Json::array()}};
    const std::vector<std::string>& kinds = patch_test::deliverables();
    for (int i = 0; i < 30; ++i) {
        const std::string name = "c" + std::to_string(100 + i);  // names in chain order
        patch["modules"][name] = patch_test::deliverable(kinds[static_cast<size_t>(i) % kinds.size()]);
        const std::string before = "c" + std::to_string(99 + i);
        if (i == 0)
            patch["inputs"][name + ".upSET"] = "noise:seed=1,min=0,max=1";
        else
            patch["wires"].push_back({before + ".OUT", name + ".upSET"});
        if (i % 2 == 1 && i >= 3)
            patch["wires"].push_back({"c" + std::to_string(97 + i) + ".OUT", name + ".upRESET", 100});
        else
            patch["inputs"][name + ".upRESET"] = "noise:seed=" + std::to_string(10 + i) + ",min=0,max=1";
        if (i % 4 == 0) patch["record"].push_back(name + ".OUT");
    }
    return patch;
}

// Loops closed one frame late: twelve of one instance, one of three, one
// closed three frames late and one seventy, and instances reading them.
Json loops() {
    Json patch = {{"modules", Json::object()}, {"inputs", Json::object()}, {"wires", Json::array()}, {"record", Json::array()}};
    auto add = [&](const std::string& name, const char* kind) { patch["modules"][name] = patch_test::deliverable(kind); };
    for (int i = 0; i < 12; ++i) {
        const std::string name = "l" + std::to_string(i);
        add(name, i % 2 ? "Kestrine" : "KestrineN");
        patch["inputs"][name + ".upSET"] = "noise:seed=" + std::to_string(i + 1) + ",min=0,max=1";
        patch["wires"].push_back({name + ".OUT", name + ".upRESET", 1});
    }
    for (const char* name : {"ta", "tb", "tc"}) add(name, "KestrineN");
    patch["inputs"]["ta.upSET"] = "noise:seed=40,min=0,max=1";
    patch["wires"].push_back({"ta.OUT", "tb.upSET"});
    patch["wires"].push_back({"tb.OUT", "tc.upSET"});
    patch["wires"].push_back({"tc.negOUT", "ta.upRESET", 1});
    patch["inputs"]["tb.upRESET"] = "noise:seed=41,min=0,max=1";
    patch["inputs"]["tc.upRESET"] = "noise:seed=42,min=0,max=1";
    for (const auto& [name, delay] : {std::pair<std::string, int>{"three", 3}, {"seventy", 70}}) {
        add(name, "pSKestrineN");
        patch["inputs"][name + ".upSET"] = "noise:seed=" + std::to_string(50 + delay) + ",min=0,max=1";
        patch["wires"].push_back({name + ".OUT", name + ".upRESET", delay});
    }
    add("reader", "Ombrel Latch");
    patch["wires"].push_back({"l0.OUT", "reader.upSET"});
    patch["wires"].push_back({"tc.OUT", "reader.upRESET"});
    add("late", "Ombrel_Latch2");
    patch["wires"].push_back({"three.OUT", "late.upSET", 5});
    patch["wires"].push_back({"seventy.negOUT", "late.upRESET"});
    for (const char* pin : {"l0.OUT", "l7.OUT", "tb.OUT", "three.OUT", "seventy.negOUT", "reader.OUT", "late.OUT", "ta.upRESET"})
        patch["record"].push_back(pin);
    return patch;
}

// Forty KestrineN, nine in ten on constants that let them sleep, some of
// those woken by the pulses of the others through wires.
Json mostlyAsleep() {
    Json patch = {{"modules", Json::object()}, {"inputs", Json::object()}, {"wires", Json::array()}, {"record", Json::array()}};
    for (int i = 0; i < 40; ++i) {
        const std::string name = "s" + std::to_string(10 + i);
        patch["modules"][name] = patch_test::deliverable("KestrineN");
        if (i % 10 == 0) {
            patch["inputs"][name + ".upSET"] = "pulse:period=" + std::to_string(150 + i) + ",width=20";
            patch["inputs"][name + ".upRESET"] = "pulse:period=" + std::to_string(150 + i) + ",width=20,delay=70";
            patch["inputs"][name + ".Threshold"] = "0.333";
        } else if (i % 10 == 5) {
            patch["wires"].push_back({"s" + std::to_string(5 + i) + ".OUT", name + ".upSET"});
            patch["inputs"][name + ".upRESET"] = "0.2";
            patch["inputs"][name + ".Threshold"] = "0.333";
        } else {
            patch["inputs"][name + ".upSET"] = "0.1";
            patch["inputs"][name + ".upRESET"] = "0.2";
            patch["inputs"][name + ".Threshold"] = "0.333";
        }
        if (i % 5 == 0) patch["record"].push_back(name + ".OUT");
    }
    return patch;
}

// Instances on a CSV file's two columns, a step and pulses.
Json fileAndPulses(const std::string& csv) {
    Json patch = {{"modules", Json::object()}, {"inputs", Json::object()}, {"wires", Json::array()}, {"record", Json::array()}};
    for (int i = 0; i < 8; ++i) {
        const std::string name = "f" + std::to_string(i);
        patch["modules"][name] = patch_test::deliverable(i % 2 ? "Ombrel Latch" : "Kestrine");
        patch["inputs"][name + ".upSET"] = csv + (i % 2 ? "#up" : "#down");
        patch["inputs"][name + ".upRESET"] =
            i % 3 ? "pulse:period=" + std::to_string(90 + 7 * i) + ",width=30" : "step:at=" + std::to_string(300 + i) + ",from=0,to=0.9";
        patch["record"].push_back(name + ".OUT");
    }
    patch["record"].push_back("f1.upSET");
    return patch;
}

std::string csvRows() {
    std::string rows = "up,down\n";
    for (int i = 0; i < 5000; ++i)
        rows += std::to_string((i * 37 % 101) / 100.0) + "," + std::to_string((i * 53 % 89) / 88.0) + "\n";
    return rows;
}

struct Rendered {
    std::string csv;
    std::string summary;  // every instance's seconds 0
};

Rendered render(const Patch& patch, const RenderSettings& settings, const patch_test::Scratch& scratch) {
    writers::OutputSet files;
    writers::OutputFile& file = files.add("--csv", scratch.at("out.csv"));
    files.open();
    CsvWriter csv(file, recordedTraces(patch));
    PatchResult result = renderPatch(patch, settings, {&csv, nullptr, nullptr});
    files.commit();
    result.secondsPerTick = 0;  // the times differ from run to run; all else must not
    return {patch_test::readText(scratch.at("out.csv")), summaryJson(patch, result)};
}

RenderSettings settingsOf(int64_t frames, int32_t block, int32_t threads) {
    RenderSettings settings;
    settings.frames = frames;
    settings.blockSize = block;
    settings.threads = threads;
    settings.leastPartWork = 1;  // as many parts as the patch allows
    return settings;
}

}  // namespace

TEST_CASE("a patch gives the same output and summary on 1, 2, 3 and 7 threads, at blocks of 1, 64 and 4096") {
    patch_test::Scratch scratch;
    const std::string csv = scratch.at("table.csv");
    patch_test::writeText(csv, csvRows());
    struct Row {
        const char* what;
        Json patch;
        int64_t frames;  // 0: two blocks and then some, at least 600
        std::vector<int32_t> blocks;
    };
    const std::vector<int32_t> every = {1, 64, 4096};
    const Row rows[] = {
        {"the noise job, 1 instance", noiseJob(1), 0, every},
        {"the noise job, 100 instances", noiseJob(100), 0, every},
        // Short: 70 frames make one block of 4096, which runs on one thread.
        {"the noise job, 10,000 instances", noiseJob(10000), 70, {1, 64}},
        {"a chain without delays", chain(), 0, every},
        {"one-frame loops", loops(), 0, every},
        {"nine in ten asleep", mostlyAsleep(), 0, every},
        {"file and pulse sources", fileAndPulses(csv), 0, every},
    };
    int64_t split = 0;
    for (const Row& row : rows) {
        CAPTURE(row.what);
        const Patch patch = patch_test::patchOf(row.patch);
        for (int32_t block : row.blocks) {
            CAPTURE(block);
            const int64_t frames = row.frames ? row.frames : std::max<int64_t>(600, 2 * block + 300);
            const Rendered one = render(patch, settingsOf(frames, block, 1), scratch);
            REQUIRE(one.csv.size() > 100);
            for (int32_t threads : {2, 3, 7}) {
                CAPTURE(threads);
                const Rendered many = render(patch, settingsOf(frames, block, threads), scratch);
                CHECK(many.csv == one.csv);
                CHECK(many.summary == one.summary);
                split += static_cast<int64_t>(splitPatch(patch, block, threads, 1).size()) > 1;
            }
        }
    }
    // Every row of more than one instance splits, at every block size.
    CHECK(split == (5 * 3 + 2) * 3);
}

TEST_CASE("pins that nothing reads share scratch buffers, constant inputs blocks of their value, and change no sample or count") {
    // Each patch rendered as it runs, and with every pin given a buffer of its own.
    patch_test::Scratch scratch;
    const std::string csv = scratch.at("table.csv");
    patch_test::writeText(csv, csvRows());
    for (const Json& json : {noiseJob(30), chain(), loops(), mostlyAsleep(), fileAndPulses(csv), distinctThresholds()}) {
        const Patch patch = patch_test::patchOf(json);
        std::vector<PinRef> every;
        for (size_t n = 0; n < patch.nodes.size(); ++n)
            for (const PinInfo& pin : patch.moduleOf(static_cast<int32_t>(n)).pins) every.push_back({static_cast<int32_t>(n), pin.index});
        for (int32_t block : {1, 64}) {
            CAPTURE(block);
            const RenderSettings settings = settingsOf(700, block, 3);
            Render shared(patch, settings), own(patch, settings, every);
            int64_t differing = 0;
            while (!shared.finished()) {
                shared.step();
                own.step();
                for (const PinRef& pin : patch.record)
                    differing += std::memcmp(shared.samples(pin), own.samples(pin), static_cast<size_t>(shared.blockFrames()) * 4) != 0;
            }
            CHECK(differing == 0);
            const std::vector<InstanceStats> a = shared.stats(), b = own.stats();
            for (size_t n = 0; n < a.size(); ++n) {
                CAPTURE(patch.nodes[n].name);
                CHECK(a[n].calls == b[n].calls);
                CHECK(a[n].framesProcessed == b[n].framesProcessed);
                CHECK(a[n].framesSlept == b[n].framesSlept);
                CHECK(a[n].reports == b[n].reports);
                CHECK(a[n].events == b[n].events);
            }
        }
    }
}

TEST_CASE("a source that fails on several threads fails as it does on one: the first in patch order") {
    // a sets b, which with c sets d: b and c read files that are cut short
    // mid-run. c reads nothing in its block, b reads a's, so c's part comes
    // before b's where b comes first in patch order. Each render reads
    // files of its own: a file once read is held to its stamp in the process.
    // Longer than any read buffer, so that the cut is met on the disk.
    std::string rows = "v\n";
    for (int i = 0; i < 60000; ++i) rows += "0.1\n0.9\n";
    for (const std::string cutBefore : {"the first block", "a later block"}) {
        CAPTURE(cutBefore);
        std::vector<std::string> messages;  // their folders taken out
        for (int32_t threads : {1, 7}) {
            patch_test::Scratch scratch;
            const std::vector<std::string> files = {scratch.at("b.csv"), scratch.at("c.csv")};
            for (const std::string& file : files) patch_test::writeText(file, rows);
            const Patch patch = patch_test::patchOf({{"frames", 100000},
                                         {"modules", {{"a", patch_test::deliverable("Kestrine")}, {"b", patch_test::deliverable("Kestrine")},
                                                      {"c", patch_test::deliverable("Kestrine")}, {"d", patch_test::deliverable("Kestrine")}}},
                                         {"inputs", {{"a.upSET", "noise:seed=3"}, {"b.upRESET", files[0]}, {"c.upSET", files[1]}}},
                                         {"wires", Json::array({Json::array({"a.OUT", "b.upSET"}), Json::array({"b.OUT", "d.upSET"}),
                                                                     Json::array({"c.OUT", "d.upRESET"})})}});
            const std::vector<Part> parts = splitPatch(patch, 64, threads, 1);
            if (threads > 1) REQUIRE(parts.size() == 4);
            Render render(patch, settingsOf(100000, 64, threads));
            if (cutBefore == "a later block") render.step();
            for (const std::string& file : files) patch_test::writeText(file, "v\n0.1\n");
            try {
                while (!render.finished()) render.step();
                FAIL("a cut file read on");
            } catch (const ToolError& error) {
                CHECK(error.code == ExitCode::BadAudioFile);
                std::string message = error.what();
                for (size_t at; (at = message.find(scratch.path)) != std::string::npos;) message.erase(at, scratch.path.size());
                messages.push_back(message);
            }
        }
        REQUIRE(messages.size() == 2);
        CHECK(messages[0].find("inputs.b.upRESET: ") != std::string::npos);
        CHECK(messages[1] == messages[0]);
    }
}

TEST_CASE("a library kept to one thread gives on seven threads what it gives on one") {
    // Two instances of a library that is wrong when two of its calls overlap,
    // in parts of their own among others that seven threads share.
    patch_test::Scratch scratch;
    Json json = noiseJob(12);
    for (const char* name : {"shared1", "shared2"}) {
        json["modules"][name] = patch_test::fixture("shares_scratch");
        json["inputs"][std::string(name) + ".IN"] = std::string("noise:seed=") + (name[6] == '1' ? "77" : "78");
        json["record"].push_back(std::string(name) + ".OUT");
    }
    json["oneThread"] = {patch_test::fixture("shares_scratch")};
    const Patch patch = patch_test::patchOf(json);
    const std::vector<Part> parts = splitPatch(patch, 16, 7, 1);
    REQUIRE(std::count_if(parts.begin(), parts.end(), [](const Part& part) { return part.oneThread; }) == 2);
    const Rendered one = render(patch, settingsOf(3000, 16, 1), scratch);
    const Rendered seven = render(patch, settingsOf(3000, 16, 7), scratch);
    CHECK(seven.csv == one.csv);
    CHECK(seven.summary == one.summary);
}
