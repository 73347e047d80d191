#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// Runs a function every interval on a thread of its own until stopped. The thread is joined, so
// nothing of the owner is touched once stop has returned.
class Timer {
public:
    Timer() = default;
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Ends a loop still going, then starts the new one; not for the timer's own function. With
    // atOnce the first call comes without the pause.
    void setInterval(std::function<void()> function, int intervalMs, bool atOnce = false);
    // From the timer's own function: ends the loop after this call. From any other thread: also
    // cuts the pause short and waits until the loop has ended.
    void stop();
    // Marks the timer running unless it already is; false when it was. Running lasts from a claim
    // or setInterval until the loop ends or the timer is stopped.
    bool claim();
    // Gives up a claim that did not lead to setInterval.
    void release();

private:
    void joinFinished(std::unique_lock<std::mutex>& lock);

    std::atomic<bool> active{false};
    bool running = false;
    // Counts claims and loops, so that an ending loop leaves a newer claim alone.
    uint64_t generation = 0;
    std::mutex mutex;
    std::condition_variable wake;
    std::thread worker;
};
