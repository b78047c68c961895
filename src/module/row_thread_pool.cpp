#include "module/row_thread_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace lumo {

namespace {
// Waking a sleeping thread costs tens of microseconds (far more on virtual machines), more
// than a whole step of a batch. Back-to-back batch calls are the common case, so waiting
// threads spin this long before they sleep on the condition variable.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until done() or the spin budget is spent; true when done() became true.
template <class Done>
bool spin_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Lets a preempted participant run when the machine has fewer free cores than threads.
    std::this_thread::yield();
  }
}
}  // namespace

std::uint64_t parse_thread_count(const std::string& text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::invalid_argument("thread count must contain only digits");
  }
  std::size_t consumed = 0;
  const unsigned long long value = std::stoull(text, &consumed, 10);
  if (value == 0 || consumed != text.size()) return 1;
  return value;
}

std::uint64_t choose_thread_count(std::int64_t rows, std::uint64_t hardware_threads,
                                  const std::optional<std::string>& configured_text) {
  if (rows < 2) return 1;
  const std::uint64_t hw = hardware_threads == 0 ? 1 : hardware_threads;
  std::uint64_t configured = hw;
  if (configured_text) {
    try {
      configured = parse_thread_count(*configured_text);
    } catch (...) {
      configured = 1;
    }
  }
  const std::uint64_t count =
      std::min({configured, hw, static_cast<std::uint64_t>(rows), RowThreadPool::kMaxParticipants});
  return std::max<std::uint64_t>(count, 1);
}

std::uint64_t detected_hardware_threads() { return std::thread::hardware_concurrency(); }

std::optional<std::string> configured_thread_text() {
  const char* value = std::getenv("LUMO_NATIVE_THREADS");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

RowThreadPool::RowThreadPool(std::int64_t rows)
    : RowThreadPool(rows, detected_hardware_threads(), configured_thread_text()) {}

RowThreadPool::RowThreadPool(std::int64_t rows, std::uint64_t hardware_threads,
                             const std::optional<std::string>& configured_text,
                             const ThreadStarter& start_thread, ClaimPolicy claiming)
    : thread_count_(choose_thread_count(rows, hardware_threads, configured_text)),
      claiming_{std::max<std::int64_t>(claiming.chunk, 1), claiming.home_ranges} {
  start_workers(start_thread);
}

void RowThreadPool::start_workers(const ThreadStarter& start_thread) {
  const std::uint64_t workers = thread_count_ - 1;
  try {
    threads_.reserve(workers);
    for (std::uint64_t i = 0; i < workers; ++i) {
      auto loop = [this, participant = i + 1] { worker_loop(participant); };
      threads_.push_back(start_thread ? start_thread(loop) : std::thread(loop));
    }
  } catch (...) {
    // No threads to be had: degrade to running every job on the calling thread.
    stop_and_join();
    threads_.clear();
    thread_count_ = 1;
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  workers_started_.wait(lock, [this] { return started_ == threads_.size(); });
}

RowThreadPool::~RowThreadPool() { stop_and_join(); }

void RowThreadPool::stop_and_join() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
  }
  task_ready_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void RowThreadPool::worker_loop(std::size_t participant) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++started_;
  }
  workers_started_.notify_one();
  std::uint64_t seen = 0;
  auto has_news = [&] {
    return stopping_.load(std::memory_order_acquire) ||
           generation_.load(std::memory_order_acquire) != seen;
  };
  for (;;) {
    if (!spin_until(has_news)) {
      std::unique_lock<std::mutex> lock(mutex_);
      task_ready_.wait(lock, has_news);
    }
    if (stopping_.load(std::memory_order_acquire)) return;
    seen = generation_.load(std::memory_order_acquire);
    if (!join_job(participant)) continue;
    run_rows(participant);
    leave_job(participant);
  }
}

// Membership is one flag per worker, on the worker's own line, so joining and leaving
// cost no contended read-modify-write. Raise the flag, then look whether the job is open:
// the caller closes the job, then looks at the flags, so (with a full fence between on
// both sides) a worker either sees the job closed and backs out, or is seen and waited for.
bool RowThreadPool::join_job(std::size_t participant) {
  slots_[participant].inside.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (job_open_.load(std::memory_order_acquire)) return true;
  leave_job(participant);
  return false;
}

// The same handshake with a caller that has gone to sleep waiting for the flags: it marks
// itself waiting, then looks; a leaving worker lowers its flag, then looks for the mark.
// The notify takes the lock, so it cannot fall between the caller's look and its sleep.
void RowThreadPool::leave_job(std::size_t participant) {
  slots_[participant].inside.store(false, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (caller_waiting_.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(mutex_);
    task_done_.notify_one();
  }
}

bool RowThreadPool::workers_outside() const {
  for (std::size_t participant = 1; participant <= threads_.size(); ++participant) {
    if (slots_[participant].inside.load(std::memory_order_acquire)) return false;
  }
  return true;
}

// Shares are fixed before the job opens; a participant that never joins leaves its share
// to the others.
void RowThreadPool::share_rows(std::int64_t row_count) {
  ranges_ = claiming_.home_ranges ? static_cast<std::size_t>(thread_count_) : 1;
  const auto ranges = static_cast<std::int64_t>(ranges_);
  for (std::int64_t i = 0; i < ranges; ++i) {
    cursors_[i].next.store(row_count * i / ranges, std::memory_order_relaxed);
    cursors_[i].end = row_count * (i + 1) / ranges;
  }
}

// Own share first, then the others' in turn, until every share is used up or the job failed.
void RowThreadPool::run_rows(std::size_t participant) {
  try {
    const std::size_t ranges = ranges_;
    const std::size_t first = participant % ranges;
    for (std::size_t k = 0; k < ranges; ++k) {
      if (!run_range(cursors_[(first + k) % ranges])) return;
    }
  } catch (...) {
    capture_exception();
  }
}

// False once the job has failed.
bool RowThreadPool::run_range(RangeCursor& cursor) {
  const std::int64_t chunk = claiming_.chunk;
  const std::int64_t end = cursor.end;
  for (;;) {
    if (failed_.load(std::memory_order_relaxed)) return false;
    // A plain read first: spent shares are then probed without taking their line exclusive.
    if (cursor.next.load(std::memory_order_relaxed) >= end) return true;
    const std::int64_t row = cursor.next.fetch_add(chunk, std::memory_order_relaxed);
    const std::int64_t stop = std::min(row + chunk, end);
    for (std::int64_t r = row; r < stop; ++r) {
      if (failed_.load(std::memory_order_relaxed)) return false;
      task_(r);
    }
  }
}

void RowThreadPool::capture_exception() {
  failed_.store(true, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!error_) error_ = std::current_exception();
}

void RowThreadPool::run(std::int64_t row_count, RowTask task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    share_rows(row_count);
    failed_.store(false, std::memory_order_relaxed);
    error_ = nullptr;
    task_ = task;
    job_open_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
  }
  task_ready_.notify_all();
  run_rows(0);
  // Every row is claimed or the job failed: only workers already inside can still be busy.
  job_open_.store(false, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  auto finished = [this] { return workers_outside(); };
  if (!spin_until(finished)) {
    std::unique_lock<std::mutex> lock(mutex_);
    caller_waiting_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    task_done_.wait(lock, finished);
    caller_waiting_.store(false, std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  task_ = RowTask();
  if (error_) std::rethrow_exception(error_);
}

}  // namespace lumo
