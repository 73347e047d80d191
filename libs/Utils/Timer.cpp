#include "Timer.h"

Timer::~Timer()
{
    stop();
}

bool Timer::claim()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (running)
        return false;
    running = true;
    ++generation;
    joinFinished(lock);
    return true;
}

void Timer::release()
{
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
}

// Joins a loop thread that has ended (or is ending) on its own, outside the lock it needs to end.
void Timer::joinFinished(std::unique_lock<std::mutex>& lock)
{
    std::thread finished = std::move(worker);
    if (!finished.joinable())
        return;
    lock.unlock();
    if (finished.get_id() == std::this_thread::get_id())
        finished.detach();
    else
        finished.join();
    lock.lock();
}

void Timer::setInterval(std::function<void()> function, int intervalMs, bool atOnce)
{
    std::unique_lock<std::mutex> lock(mutex);
    // One loop per timer: a loop still going is ended first.
    active = false;
    wake.notify_all();
    joinFinished(lock);
    active = true;
    running = true;
    const uint64_t mine = ++generation;
    worker = std::thread([this, function = std::move(function), intervalMs, mine, pause = !atOnce]() mutable {
        for (;;) {
            {
                std::unique_lock<std::mutex> wait(mutex);
                if (active && intervalMs > 0 && pause)
                    wake.wait_for(wait, std::chrono::milliseconds(intervalMs), [this] { return !active; });
                pause = true;
                if (!active) {
                    // A claim made since this loop was stopped belongs to someone else.
                    if (generation == mine)
                        running = false;
                    return;
                }
            }
            function();
        }
    });
}

void Timer::stop()
{
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mutex);
        active = false;
        running = false;
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
            finished = std::move(worker);
    }
    wake.notify_all();
    if (finished.joinable())
        finished.join();
}
