/*
 * Runs one job at a time over an index range, shared between the calling thread and the workers.
 * parallel_for publishes the job under the mutex and raises generation_, which wakes worker_loop;
 * both sides then take chunks in run_chunks until none is left. There is a single job slot, so
 * calls must not overlap or nest.
 */
#include "embedding/encoder/worker_pool.hpp"

#include <algorithm>

namespace sonotrim::platform::embed {

WorkerPool::WorkerPool(std::size_t threads) {
  // Counting starts at 1 because the caller is the remaining thread: 4 gives three workers.
  for (std::size_t i = 1; i < std::max<std::size_t>(threads, 1); ++i) {
    workers_.emplace_back([this] { worker_loop(); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void WorkerPool::run_chunks() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (job_ && next_ < count_) {
    const std::size_t begin = next_;
    const std::size_t end = std::min(count_, begin + chunk_);
    next_ = end;
    const auto* job = job_;
    lock.unlock();
    (*job)(begin, end);
    lock.lock();
  }
}

void WorkerPool::worker_loop() {
  std::size_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      ++active_;
    }
    run_chunks();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --active_;
    }
    done_.notify_all();
  }
}

void WorkerPool::parallel_for(std::size_t count, const std::function<void(std::size_t, std::size_t)>& fn) {
  if (count == 0) return;
  if (workers_.empty() || count == 1) {
    fn(0, count);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &fn;
    count_ = count;
    next_ = 0;
    // A few chunks per thread balance uneven work without much locking.
    chunk_ = std::max<std::size_t>(1, count / (size() * 4));
    ++generation_;
  }
  wake_.notify_all();
  run_chunks();
  std::unique_lock<std::mutex> lock(mutex_);
  // Handing out the last chunk does not finish it, so active_ must drop to 0 as well before fn may
  // go out of scope.
  done_.wait(lock, [&] { return active_ == 0 && next_ >= count_; });
  job_ = nullptr;
}

}  // namespace sonotrim::platform::embed
