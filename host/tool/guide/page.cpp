/*
 * Assembles the guide as one HTML string. Each module and each example patch first becomes a
 * ModulePart: a contents entry and a section, with anchors numbered from its index. guidePage then
 * joins the head and inline style, a header with the counts, the contents, the diagram legend, the
 * module sections, the patch sections under their own heading, the section on plughost serve and a
 * footer. Text from modules, patches and file names goes through xmlText, while finished SVG is
 * inserted as it is.
 */
#include "page.h"

#include "diagram.h"
#include "screenshot.h"
#include "writers/xml.h"

namespace plughost::guide {
namespace {

using writers::xmlText;

// This is the only style on the page. Its class names are the ones written by diagram.cpp,
// pinTable and the sections below, so renaming a class on one side drops its look.
const char* const kStyle = R"(
body { font-family: "DejaVu Sans", Arial, Helvetica, sans-serif; color: #1d1d1f; background: #fff;
       max-width: 960px; margin: 0 auto; padding: 16px 24px 48px; line-height: 1.45; }
h1 { font-size: 28px; margin: 8px 0 4px; }
h2 { font-size: 22px; margin: 0 0 8px; }
h3 { font-size: 16px; margin: 20px 0 6px; }
.meta { color: #555; margin: 0 0 16px; }
nav { border: 1px solid #ddd; background: #fafafa; padding: 8px 16px; }
nav h2 { font-size: 16px; margin: 4px 0; }
nav ol { margin: 4px 0; padding-left: 22px; }
nav ol ol { font-size: 13px; columns: 2; }
nav .file { color: #666; font-size: 13px; }
a { color: #1a56a0; }
.legend { margin: 16px 0; font-size: 14px; }
.module { border-top: 3px solid #333; margin-top: 32px; padding-top: 12px; }
.module h2 .name { font-weight: normal; color: #555; font-size: 16px; margin-left: 8px; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: 2px 14px; margin: 0; }
dl.facts dt { font-weight: bold; }
dl.facts dd { margin: 0; }
pre.about { white-space: pre-wrap; background: #f6f6f2; border-left: 3px solid #bbb; padding: 8px 12px;
            font-family: "DejaVu Sans Mono", Consolas, monospace; font-size: 13px; margin: 0; }
table.pins { border-collapse: collapse; font-size: 14px; }
table.pins th, table.pins td { border: 1px solid #ccc; padding: 3px 10px; text-align: left; }
table.pins th { background: #eee; }
td.text { font-family: "DejaVu Sans Mono", Consolas, monospace; }
figure.scenario { margin: 14px 0 22px; break-inside: avoid; }
figcaption { font-size: 14px; margin-bottom: 4px; }
figcaption .outcome { color: #7a2e0c; }
svg text { font-family: "DejaVu Sans", Arial, Helvetica, sans-serif; }
svg.diagram { max-width: 100%; height: auto; display: block; }
.lane-bg { stroke: #d4d4d4; stroke-width: 1; }
.lane.in .lane-bg { fill: #f2f6fc; }
.lane.out .lane-bg { fill: #fdf3ec; }
.grid { stroke: #e2e2e2; stroke-width: 1; fill: none; }
.signal { fill: none; stroke-width: 2; }
.lane.in .signal, .in-signal { stroke: #1f5fa8; }
.lane.out .signal, .out-signal { stroke: #c4501b; }
.threshold { fill: none; stroke: #b3124a; stroke-width: 1.2; stroke-dasharray: 5 3; }
.change { fill: #c4501b; stroke: #fff; stroke-width: 1; }
.change-line { stroke: #c4501b; stroke-width: 1; opacity: 0.35; }
.nan { fill: #d9d9d9; stroke: #bbb; stroke-width: 0.5; }
.nan-label { font-size: 9px; text-anchor: middle; fill: #333; }
.note { font-size: 9px; fill: #1f5fa8; }
.pin-name { font-size: 13px; font-weight: bold; }
.lane.in .pin-name { fill: #1f5fa8; }
.lane.out .pin-name { fill: #c4501b; }
.pin-role { font-size: 10px; fill: #666; }
.level { font-size: 9px; fill: #777; text-anchor: end; }
.sample-numbers text { font-size: 10px; fill: #666; text-anchor: middle; }
.sample-numbers .axis-label { text-anchor: end; }
.legend-marks text { font-size: 12px; fill: #333; }
svg.plot { max-width: 100%; height: auto; display: block; border: 1px solid #ddd; }
.patch { border-top: 3px solid #333; margin-top: 32px; padding-top: 12px; }
ul.pins-did { font-size: 14px; padding-left: 22px; }
pre.command { font-family: "DejaVu Sans Mono", Consolas, monospace; background: #f6f6f2; padding: 6px 12px; }
.screenshot img { max-width: 100%; height: auto; display: block; border: 1px solid #ddd; }
footer { margin-top: 40px; color: #777; font-size: 13px; }
)";

// Anchors count from 1, so the first module is m1 and the third patch is p3. The different
// prefixes keep module and patch anchors from colliding.
std::string moduleAnchor(size_t index) { return "m" + std::to_string(index + 1); }
std::string patchAnchor(size_t index) { return "p" + std::to_string(index + 1); }

std::string thresholdFact(const ModuleGuide& guide) {
    const float value = guide.threshold.value;
    // The level is shown both in volts and as the raw sample; guidePage's header relates the two
    // by 1.0 for 10 V.
    const std::string level = volts(value) + " (" + exactSample(value) + " in the host's scale)";
    switch (guide.threshold.source) {
    case Threshold::Source::Pin: {
        // roles.threshold is a pin index, used here as a position in pins, as the diagrams also
        // do.
        const PinInfo& pin = guide.module.pins[static_cast<size_t>(guide.roles.threshold)];
        return "read sample by sample from the " + pin.name + " pin; the diagrams hold it at " + level +
               (pin.hasDefault ? ", its default \"" + pin.defaultText + "\"" : std::string(", as it has no default")) +
               ", unless they move it";
    }
    case Threshold::Source::Probed:
        return "fixed at " + level + ", the lowest level a rising step on an input must reach to switch an output";
    // NotFound leaves the switch and reaches the closing sentence, which still gives the level the
    // diagrams used.
    case Threshold::Source::NotFound: break;
    }
    return "no rising step between -10 V and 10 V switched an output; the diagrams use " + level;
}

std::string pinTable(const ModuleInfo& module) {
    std::string s = "<table class=\"pins\"><thead><tr><th>#</th><th>Name</th><th>Direction</th><th>Type</th>"
                    "<th>Default</th><th>Extra text</th></tr></thead><tbody>\n";
    // A present text is shown in quotes in a monospace cell, so an empty default reads as "" and
    // is not confused with none.
    auto text = [](bool present, const std::string& value) {
        return present ? "<td class=\"text\">\"" + xmlText(value) + "\"</td>" : std::string("<td>none</td>");
    };
    // One row per pin, in module order; direction and type are named through directionName and
    // datatypeName.
    for (const PinInfo& pin : module.pins)
        s += "<tr><td>" + std::to_string(pin.index) + "</td><td>" + xmlText(pin.name) + "</td><td>" +
             xmlText(directionName(pin.direction)) + "</td><td>" + xmlText(datatypeName(pin.datatype)) + "</td>" +
             text(pin.hasDefault, pin.defaultText) + text(pin.hasExtra, pin.extraText) + "</tr>\n";
    return s + "</tbody></table>\n";
}

std::string moduleSection(const ModuleGuide& guide, size_t index) {
    const ModuleInfo& module = guide.module;
    const std::string anchor = moduleAnchor(index);
    // The numbered id makes the anchor, so the same module id found in two files still gets
    // distinct anchors; data-module-id carries the id itself.
    std::string s = "<section class=\"module\" id=\"" + anchor + "\" data-module-id=\"" + xmlText(module.id) + "\">\n";
    s += "<h2>" + xmlText(module.id) + "<span class=\"name\">" + xmlText(module.name) + "</span></h2>\n";
    s += "<dl class=\"facts\"><dt>ID</dt><dd>" + xmlText(module.id) + "</dd><dt>Name</dt><dd>" + xmlText(module.name) +
         "</dd><dt>File</dt><dd>" + xmlText(guide.file) + "</dd><dt>Threshold</dt><dd>" +
         xmlText(thresholdFact(guide)) + "</dd></dl>\n";
    s += "<h3>About</h3>\n<pre class=\"about\">" + xmlText(module.about) + "</pre>\n";
    s += "<h3>Pins</h3>\n" + pinTable(module);
    s += "<h3>Timing diagrams</h3>\n";
    // A module with no runs keeps its heading and says so, instead of showing an empty list.
    if (guide.runs.empty()) s += "<p>The module describes no input to drive.</p>\n";
    for (const ScenarioRun& run : guide.runs) {
        // A figure's id is the module anchor, a dash and the scenario key, so key k in the second
        // module gives m2-k. contentsEntry links to the same form, so both must change together.
        s += "<figure class=\"scenario\" id=\"" + anchor + "-" + xmlText(run.scenario.key) + "\" data-scenario=\"" +
             xmlText(run.scenario.key) + "\">\n<figcaption><strong>" + xmlText(run.scenario.title) + ".</strong> " +
             xmlText(run.scenario.stimulus) + ": <span class=\"outcome\">" + xmlText(run.outcome) +
             ".</span></figcaption>\n";
        s += timingDiagram(guide, run) + "\n</figure>\n";
    }
    return s + "</section>\n";
}

std::string contentsEntry(const ModuleGuide& guide, size_t index) {
    const std::string anchor = moduleAnchor(index);
    std::string s = "<li><a href=\"#" + anchor + "\">" + xmlText(guide.module.id) + "</a> <span class=\"file\">" +
                    xmlText(guide.file) + "</span>\n<ol>";
    for (const ScenarioRun& run : guide.runs)
        s += "<li><a href=\"#" + anchor + "-" + xmlText(run.scenario.key) + "\">" + xmlText(run.scenario.title) +
             "</a></li>";
    return s + "</ol></li>\n";
}

std::string patchSection(const PatchExample& example, size_t index) {
    std::string s = "<section class=\"patch\" id=\"" + patchAnchor(index) + "\" data-patch=\"" +
                    xmlText(example.file) + "\">\n<h2>" + xmlText(example.file) + "</h2>\n";
    // The paragraph appears only when the patch file has a non-empty "//" text.
    if (!example.comment.empty()) s += "<p class=\"comment\">" + xmlText(example.comment) + "</p>\n";
    s += "<dl class=\"facts\"><dt>Run</dt><dd>" + xmlText(example.run) + "</dd><dt>Instances</dt><dd>";
    for (size_t i = 0; i < example.instances.size(); ++i)
        s += (i ? ", " : "") + xmlText(example.instances[i].first) + " (" + xmlText(example.instances[i].second) + ")";
    s += "</dd><dt>Wires</dt><dd>";
    for (size_t i = 0; i < example.wires.size(); ++i) s += (i ? "; " : "") + xmlText(example.wires[i]);
    if (example.wires.empty()) s += "none";
    // example.plot is finished SVG and goes in unescaped; the pin lines below are plain text and
    // are escaped.
    s += "</dd></dl>\n<figure class=\"recorded\">\n<figcaption>The recorded pins over the whole run.</figcaption>\n" +
         example.plot + "\n</figure>\n<ul class=\"pins-did\">\n";
    for (const std::string& line : example.pinLines) s += "<li>" + xmlText(line) + "</li>\n";
    return s + "</ul>\n</section>\n";
}

// The page of plughost serve, pictured as the browser tests left it, inline as a
// data: URI so that the guide stays one file.
std::string serveSection() {
    // Takes the first embedded screenshot, so screenshots() must hold at least one. Its bytes
    // become a base64 data: URI, which keeps the guide a single file.
    const EmbeddedFile& picture = screenshots().front();
    return "<section class=\"serve\" id=\"serve\"><h2>Building, running and hearing patches</h2>\n<p><code>plughost "
           "serve</code> starts a local web server for a page on which patches are built, run, seen and heard: the "
           "modules found are listed, placed on a canvas and wired, with the patch's JSON beside them; a run goes "
           "through the same engine as <code>plughost patch</code>, its recorded pins are drawn as lanes with every "
           "change listed, and Play plays one pin or the mix. Start it with a patch (or a folder of them):</p>\n"
           "<pre class=\"command\">plughost serve examples/one-shot.json</pre>\n<p>and open the address it prints "
           "on its first line in a browser; it listens on this computer only and stops at Ctrl-C. The page after "
           "running one-shot.json:</p>\n<figure class=\"screenshot\"><img alt=\"The page of plughost serve after "
           "running one-shot.json: the modules, the patch on its canvas and its JSON, the lanes of the run and its "
           "changes\" src=\"data:image/png;base64," +
           writers::base64(picture.bytes, picture.size) + "\"/></figure>\n</section>\n";
}

}  // namespace

ModulePart patchPart(const PatchExample& example, size_t index) {
    // The contents entry is a single link without a nested list.
    return {"<li><a href=\"#" + patchAnchor(index) + "\">" + xmlText(example.file) + "</a></li>\n",
            patchSection(example, index)};
}

ModulePart modulePart(const ModuleGuide& guide, size_t index) {
    return {contentsEntry(guide, index), moduleSection(guide, index)};
}

std::string guidePage(const std::vector<ModulePart>& modules, const std::vector<ModulePart>& patches,
                      const std::string& generator) {
    std::string s = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n"
                    "<title>Module guide</title>\n<style>" +
                    std::string(kStyle) + "</style>\n</head>\n<body>\n";
    // The patch count appears only when there are patches, with the plural chosen by count: one
    // patch gives " and 1 example patch".
    const std::string examples = patches.empty() ? std::string()
                                 : " and " + std::to_string(patches.size()) +
                                       (patches.size() == 1 ? " example patch" : " example patches");
    // With 3 modules and 2 patches, the line opens "3 modules and 2 example patches, each
    // described…".
    s += "<header><h1>Module guide</h1>\n<p class=\"meta\">" + std::to_string(modules.size()) +
         (modules.size() == 1 ? " module" : " modules") + examples +
         ", each described by its own file and run by " + xmlText(generator) +
         ". Levels are given in volts; the host's samples are floats where 1.0 stands for 10 V.</p></header>\n";

    s += "<nav><h2>Contents</h2>\n<ol>\n";
    for (const ModulePart& module : modules) s += module.contents;
    // Patch entries are nested under one Example patches item, which links to the heading section
    // written below; with no patches, neither appears.
    if (!patches.empty()) {
        s += "<li><a href=\"#patches\">Example patches</a>\n<ol>";
        for (const ModulePart& example : patches) s += example.contents;
        s += "</ol></li>\n";
    }
    // The serve entry is always listed, matching serveSection, which is always written.
    s += "<li><a href=\"#serve\">Building, running and hearing patches</a></li>\n</ol>\n</nav>\n";

    s += "<section class=\"legend\"><h2>Reading the diagrams</h2>\n<p>Each diagram is one short run of the module, "
         "sample by sample, through the host. A rising crossing is a sample at or above the threshold whose "
         "predecessor on the same input was below it. Every lane of a diagram shares one vertical scale; the "
         "threshold is drawn over each input it is compared with, and every sample where an output changes is "
         "marked across all lanes.</p>\n" +
         diagramLegend() + "\n</section>\n";

    // Sections follow the same order as the contents, since both come from the same parts.
    for (const ModulePart& module : modules) s += module.section;
    if (!patches.empty()) {
        // This section holds only the heading and introduction; each patch's own section follows
        // it as a sibling.
        s += "<section class=\"patches\" id=\"patches\"><h2>Example patches</h2>\n<p>Each patch wires several "
             "instances together and was run whole by the patch host, block by block, as the patch file says; its "
             "recorded pins are drawn below over the whole run, every output change marked.</p>\n</section>\n";
        for (const ModulePart& example : patches) s += example.section;
    }
    s += serveSection();
    s += "<footer>Made by " + xmlText(generator) + " from the modules' own descriptions and output.</footer>\n";
    return s + "</body>\n</html>\n";
}

}  // namespace plughost::guide
