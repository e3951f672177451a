// What each system's child side gives the code they share (child_watch.cpp):
// the report channel's secret and one whole frame's write on it.
#pragma once

#include <string>

namespace plughost::child {

const std::string& channelSecret();
// Throws ToolError(OutputNotWritable) when the channel is closed.
void sendFrame(const std::string& frame);

}  // namespace plughost::child
