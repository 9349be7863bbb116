// The worker pool: one mutex over three small queues; workers sleep on one condition, the
// coordinator on another.
#include "plugin/worker_pool.h"

#include <stdexcept>

namespace hushmark {

void WorkerPool::Ring::push(PoolTask* task) {
    // The run never submits more than the capacity it gave; more would be a fault of the run.
    if (count_ == items_.size()) throw std::logic_error("worker pool queue full");
    items_[(head_ + count_) % items_.size()] = task;
    ++count_;
}

PoolTask* WorkerPool::Ring::pop() {
    PoolTask* task = items_[head_];
    head_ = (head_ + 1) % items_.size();
    --count_;
    return task;
}

WorkerPool::WorkerPool(std::int32_t workers, std::size_t capacity)
    : urgent_(capacity), normal_(capacity), completed_(capacity),
      workspaces_(static_cast<std::size_t>(workers < 0 ? 0 : workers) + 1) {
    threads_.reserve(workspaces_.size() - 1);
    try {
        for (std::size_t i = 0; i + 1 < workspaces_.size(); ++i) threads_.emplace_back(&WorkerPool::work, this, i);
    } catch (...) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        for (std::thread& thread : threads_) thread.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    // A worker in a task finishes it first: the tasks and what they use outlive the pool.
    for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::submit(PoolTask& task, bool urgent) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        (urgent ? urgent_ : normal_).push(&task);
    }
    queued_.notify_one();
}

PoolTask* WorkerPool::takeLocked() {
    if (!urgent_.empty()) return urgent_.pop();
    if (!normal_.empty()) return normal_.pop();
    return nullptr;
}

void WorkerPool::collect(std::vector<PoolTask*>& done, bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (failure_) std::rethrow_exception(failure_);
        if (!completed_.empty()) {
            while (!completed_.empty()) done.push_back(completed_.pop());
            return;
        }
        if (!wait) return;
        PoolTask* task = threads_.size() <= kHelpedWorkers ? takeLocked() : nullptr;
        if (task != nullptr) {
            // The coordinator helps; an exception here ends the run on this thread directly.
            lock.unlock();
            task->run(workspaces_.back());
            lock.lock();
            done.push_back(task);
            return;
        }
        done_.wait(lock);
    }
}

void WorkerPool::work(std::size_t index) {
    FrameWorkspace& workspace = workspaces_[index];
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        PoolTask* task = nullptr;
        queued_.wait(lock, [&] { return stopping_ || failure_ || (task = takeLocked()) != nullptr; });
        if (task == nullptr) return;
        lock.unlock();
        try {
            task->run(workspace);
        } catch (...) {
            lock.lock();
            if (!failure_) failure_ = std::current_exception();
            lock.unlock();
            // Every worker stops, and the coordinator learns of it.
            queued_.notify_all();
            done_.notify_all();
            lock.lock();
            continue;
        }
        lock.lock();
        completed_.push(task);
        done_.notify_one();
    }
}

}  // namespace hushmark
