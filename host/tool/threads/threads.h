// Threads on both systems. mingw's win32 thread model, which builds the
// shipped tool, has no std::thread, std::mutex or std::condition_variable,
// so on win32 these are thin layers over the system's own (CreateThread,
// slim reader/writer locks and condition variables, all in KERNEL32).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace plughost::threads {

// The processors this process may run on (its affinity mask), at least 1.
int32_t usableProcessors();

// Runs `work` on a thread of its own; the destructor waits for it to end.
// Throws std::runtime_error when the system starts no thread.
class Thread {
public:
    explicit Thread(std::function<void()> work);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

private:
    struct Handle;
    std::unique_ptr<Handle> handle;
};

// Where threads wait for one another: waitUntil returns once `ready` holds,
// which another thread makes true (in atomics it stores before) and then
// announces with wake(). A wait spins briefly before it sleeps, as most
// waits between the parts of one block are short.
class Meeting {
public:
    Meeting();
    ~Meeting();
    Meeting(const Meeting&) = delete;
    Meeting& operator=(const Meeting&) = delete;

    template <typename Ready>
    void waitUntil(const Ready& ready) {
        for (int spin = 0; spin < kSpins; ++spin) {
            if (ready()) return;
            pause();
        }
        lock();
        while (!ready()) sleep();
        unlock();
    }
    void wake();

private:
    static constexpr int kSpins = 200;  // some microseconds
    static void pause();
    void lock();
    void unlock();
    void sleep();  // unlocks while asleep, locked again on return
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace plughost::threads
