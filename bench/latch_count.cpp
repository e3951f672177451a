// Drives one loop of one class over host-like blocks, for an instruction
// counter to measure (bench/callgrind.sh): no timing, no output.
//   latch_count CLASS LOOP SIGNAL FRAMES CALLS
// CLASS is a name of bench::kClasses or bench::kDeliverables, LOOP module,
// naive or memory, SIGNAL noise or held (the Threshold input holds 0.333).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_subjects.h"

using namespace bench;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s CLASS module|naive|memory noise|held FRAMES CALLS\n", argv[0]);
        return 2;
    }
    const ClassInfo* info = nullptr;
    const auto find = [&info, argv](const auto& classes) {
        for (const ClassInfo& candidate : classes)
            if (std::strcmp(candidate.name, argv[1]) == 0) info = &candidate;
    };
    find(kClasses);
    find(kDeliverables);
    const int32_t frames = std::atoi(argv[4]);
    const long calls = std::atol(argv[5]);
    const bool held = std::strcmp(argv[3], "held") == 0;
    if (!info || frames <= 0 || calls <= 0 || (!held && std::strcmp(argv[3], "noise") != 0)) {
        std::fprintf(stderr, "%s: unknown class or signal, or a count below 1\n", argv[0]);
        return 2;
    }

    HostBlocks blocks(frames, held, 1);
    Plain plain = plainOver(blocks.buffers[0]);
    const auto run = [&](sem::ProcessFunction process, void* object) {
        for (long call = 0; call < calls; ++call) {
            blocks.refill();
            process(object, 0, frames);
        }
    };
    if (std::strcmp(argv[2], "module") == 0) {
        OpenInstance instance(*info, &blocks.buffers[0]);
        run(instance.record->processEntry, instance.record->object);
    } else if (std::strcmp(argv[2], "naive") == 0) {
        run(referenceLoop(*info, Loop::Naive), &plain);
    } else if (std::strcmp(argv[2], "memory") == 0) {
        run(referenceLoop(*info, Loop::MemoryBound), &plain);
    } else {
        std::fprintf(stderr, "%s: unknown loop %s\n", argv[0], argv[2]);
        return 2;
    }
    return 0;
}
