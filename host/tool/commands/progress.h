// A long render's progress on standard error, for a person watching a
// terminal: one line rewritten in place (frames done, percent, elapsed, time
// left) once the render has gone on for a couple of seconds, and cleared at
// the end. Nothing when standard error is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace plughost::commands {

class TerminalProgress {
public:
    // Shown only after this long: a short render says nothing.
    static constexpr double kQuietSeconds = 2.0;

    TerminalProgress();  // on when standard error is a terminal
    ~TerminalProgress();  // clears the line
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    // Frames done of the render's total (0 while unknown).
    void update(int64_t done, int64_t total);
    void clear();

private:
    bool on = false;
    size_t shown = 0;  // the length of the line on the terminal
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// "1,282,048 of 6,000,000 frames (21%), 0:04 elapsed, about 0:15 left"
std::string progressLine(int64_t done, int64_t total, double elapsedSeconds);

}  // namespace plughost::commands
