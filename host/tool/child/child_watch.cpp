// The child's side of the channel and the call watch, the same on both
// systems: framing what it sends, and the words and slots of the watch.
#include <cstdio>

#include "child/channel_frame.h"
#include "child/child_process.h"
#include "child/output_collector.h"

namespace plughost::child {

void say(const std::string& text) {
    if (!hasReportChannel()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return;
    }
    sendInFrames(channelSecret(), "out", text.data(), text.size(), sendFrame);
}

void sendOutputBytes(size_t index, const void* data, size_t size) {
    sendInFrames(channelSecret(), std::to_string(index), static_cast<const char*>(data), size, sendFrame);
}

void sendResultBytes(const char* data, size_t size) { sendInFrames(channelSecret(), "result", data, size, sendFrame); }

namespace {
alignas(kLine) volatile uint32_t ownWords[kWatchWords] = {};
}  // namespace

volatile uint32_t* watchedCalls = ownWords;
WatchSlot watchSlots[kWatchSlots];

}  // namespace plughost::child
