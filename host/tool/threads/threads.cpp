/*
 * Implements Thread and Meeting twice: over Win32 calls on _WIN32 and over the standard library
 * elsewhere, behind the opaque Handle and State the header declares. Thread starts its work in the
 * constructor and waits for it in the destructor. Meeting's private lock, unlock and sleep give
 * waitUntil a mutex and a condition variable. wake takes and drops that lock before notifying.
 */
#include "threads/threads.h"

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sched.h>
#endif

namespace plughost::threads {

void Meeting::pause() {
#if defined(__i386__) || defined(__x86_64__)
    // This is the x86 spin-wait hint; on other targets pause does nothing, and the spin in
    // waitUntil is a plain busy loop.
    __builtin_ia32_pause();
#endif
}

#if defined(_WIN32)

int32_t usableProcessors() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || !process) return 1;
    // A failed call or an empty mask gives 1; otherwise each set bit is one processor the process
    // may use.
    return static_cast<int32_t>(__builtin_popcount(static_cast<uint32_t>(process)));  // a 32-bit process
}

struct Thread::Handle {
    std::function<void()> work;
    HANDLE thread = nullptr;
    // CreateThread calls this with the Handle as its argument. The Handle outlives the thread
    // because the destructor waits before the unique_ptr frees it.
    static DWORD WINAPI start(void* self) {
        static_cast<Handle*>(self)->work();
        return 0;
    }
};

Thread::Thread(std::function<void()> work) : handle(new Handle{std::move(work)}) {
    handle->thread = CreateThread(nullptr, 0, &Handle::start, handle.get(), 0, nullptr);
    if (!handle->thread) throw std::runtime_error("cannot start a thread");
}

Thread::~Thread() {
    WaitForSingleObject(handle->thread, INFINITE);
    CloseHandle(handle->thread);
}

struct Meeting::State {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE woken = CONDITION_VARIABLE_INIT;
};

void Meeting::lock() { AcquireSRWLockExclusive(&state->lock); }
void Meeting::unlock() { ReleaseSRWLockExclusive(&state->lock); }
// Flags 0 means the SRW lock is released while asleep and held exclusively again on return, as the
// lock/unlock pair expects.
void Meeting::sleep() { SleepConditionVariableSRW(&state->woken, &state->lock, INFINITE, 0); }
void Meeting::wake() {
    // Taken and let go: a waiter that found `ready` false is asleep by now.
    lock();
    unlock();
    WakeAllConditionVariable(&state->woken);
}

#else

int32_t usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    // This keeps the header's promise of at least one processor.
    return count > 0 ? count : 1;
}

struct Thread::Handle {
    std::thread thread;
};

Thread::Thread(std::function<void()> work) : handle(new Handle) {
    try {
        // std::thread reports a failed start as std::system_error, which becomes the runtime_error
        // the header documents.
        handle->thread = std::thread(std::move(work));
    } catch (const std::system_error&) {
        throw std::runtime_error("cannot start a thread");
    }
}

Thread::~Thread() { handle->thread.join(); }

struct Meeting::State {
    std::mutex lock;
    std::condition_variable woken;
};

void Meeting::lock() { state->lock.lock(); }
void Meeting::unlock() { state->lock.unlock(); }
void Meeting::sleep() {
    // adopt_lock wraps the lock that lock() already took. release() after the wait hands it back
    // still held instead of unlocking it when held goes out of scope.
    std::unique_lock<std::mutex> held(state->lock, std::adopt_lock);
    state->woken.wait(held);
    held.release();
}
void Meeting::wake() {
    // Taken and let go: a waiter that found `ready` false is asleep by now.
    lock();
    unlock();
    state->woken.notify_all();
}

#endif

Meeting::Meeting() : state(new State) {}
Meeting::~Meeting() = default;

}  // namespace plughost::threads
