/*
 * Draws a render's progress as one line on standard error, rewritten in place with a carriage
 * return. progressLine formats counts with thousands separators and times as m:ss or h:mm:ss,
 * while TerminalProgress decides whether and when to draw, pads over a longer line before and
 * wipes it on clear or destruction.
 */
#include "commands/progress.h"

#include <cmath>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace plughost::commands {
namespace {

bool stderrIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) == 1;
#endif
}

std::string grouped(int64_t number) {
    std::string digits = std::to_string(number);
    // Commas go in from the right every three digits: 1282048 has 7 digits, so commas go in at 4
    // and then 1, giving 1,282,048.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

std::string clock(double seconds) {
    // Rounded to whole seconds first: 3725.4 becomes 3725 and reads 1:02:05, while 75 reads 1:15.
    const auto whole = static_cast<int64_t>(std::llround(seconds));
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(whole / 3600),
                      static_cast<long long>(whole / 60 % 60), static_cast<long long>(whole % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(whole / 60), static_cast<long long>(whole % 60));
    return text;
}

}  // namespace

std::string progressLine(int64_t done, int64_t total, double elapsedSeconds) {
    std::string line = grouped(done);
    if (total > 0) {
        const double fraction = static_cast<double>(done) / static_cast<double>(total);
        line += " of " + grouped(total) + " frames (" + std::to_string(static_cast<int>(100 * fraction)) + "%)";
        line += ", " + clock(elapsedSeconds) + " elapsed";
        // Time left scales the elapsed time by the share still to do: 4 s at 1,282,048 of
        // 6,000,000 gives 4 × 0.786 / 0.214 ≈ 15 s. It is skipped at zero done, where the fraction
        // is zero and the division would blow up.
        if (done > 0) line += ", about " + clock(elapsedSeconds * (1 - fraction) / fraction) + " left";
        return line;
    }
    return line + " frames, " + clock(elapsedSeconds) + " elapsed";
}

TerminalProgress::TerminalProgress() : on(stderrIsTerminal()) {}

TerminalProgress::~TerminalProgress() { clear(); }

void TerminalProgress::update(int64_t done, int64_t total) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!on || elapsed < kQuietSeconds) return;
    const std::string line = "plughost: " + progressLine(done, total, elapsed);
    // Spaces over what a longer line before left; no escape sequence, which not every console reads.
    std::fprintf(stderr, "\r%s%*s", line.c_str(), static_cast<int>(shown > line.size() ? shown - line.size() : 0), "");
    std::fflush(stderr);
    shown = line.size();
}

void TerminalProgress::clear() {
    // With nothing drawn there is nothing to wipe, so a render that never reached kQuietSeconds
    // leaves the terminal untouched.
    if (!shown) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown), "");
    std::fflush(stderr);
    shown = 0;
}

}  // namespace plughost::commands
