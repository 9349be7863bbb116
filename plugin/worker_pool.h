// WorkerPool: the worker threads of one threaded offline run.
//
// The run starts the pool inside the host's offlineRun call and destroys it before the call
// returns: the destructor stops and joins every thread, whatever the state of the run, so no
// thread outlives the run. The host's thread is the pool's coordinator: it submits tasks and
// collects them when they are done. With few workers, while it would otherwise wait it runs a
// queued task itself, so that a pool of n - 1 workers keeps n threads busy; with more, it does not
// (its own work, the host's reads and writes and the frames' order, would wait behind a whole
// frame's analysis, and the workers with it), and the host's work is the n-th thread's.
//
// Each thread (and the coordinator) has its own FrameWorkspace, kept from task to task. Tasks
// are not owned: the caller keeps them alive until they are collected or the pool is gone.
// Urgent tasks (those that let finished frames out and free memory) are taken before the
// others; each kind in the order submitted.
//
// A task that throws ends the pool's work: no more tasks are started, and the coordinator's next
// collect rethrows the first exception. Queues hold at most `capacity` tasks and never allocate
// once the pool is made.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine_records.h"

namespace hushmark {

class PoolTask {
public:
    virtual void run(FrameWorkspace& workspace) = 0;

protected:
    ~PoolTask() = default;
};

class WorkerPool {
public:
    // Starts `workers` threads (0: the coordinator runs every task). A thread that cannot be
    // started throws, after the ones already started have been joined.
    WorkerPool(std::int32_t workers, std::size_t capacity);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // No more than `capacity` tasks may be submitted and not yet collected.
    void submit(PoolTask& task, bool urgent);
    // Appends the tasks completed since the last call to done (which has room for capacity
    // tasks). With wait, when none has completed: runs a queued task on this thread, or sleeps
    // until a worker completes one. Rethrows a task's exception.
    void collect(std::vector<PoolTask*>& done, bool wait);

private:
    // A queue of fixed capacity.
    class Ring {
    public:
        explicit Ring(std::size_t capacity) : items_(capacity) {}
        bool empty() const { return count_ == 0; }
        void push(PoolTask* task);
        PoolTask* pop();

    private:
        std::vector<PoolTask*> items_;
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };

    // The coordinator runs queued tasks itself while there are at most this many workers.
    static constexpr std::size_t kHelpedWorkers = 2;
    PoolTask* takeLocked();  // the next queued task, or null
    void work(std::size_t index);

    std::mutex mutex_;
    std::condition_variable queued_;  // workers wait here for tasks
    std::condition_variable done_;    // the coordinator waits here for completions
    Ring urgent_;
    Ring normal_;
    Ring completed_;
    std::exception_ptr failure_;  // the first task's exception
    bool stopping_ = false;
    std::vector<FrameWorkspace> workspaces_;  // one per worker, and the coordinator's last
    std::vector<std::thread> threads_;
};

}  // namespace hushmark
