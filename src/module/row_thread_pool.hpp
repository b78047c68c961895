#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumo {

// Non-owning reference to a per-row callable: publishing a job must not allocate.
class RowTask {
 public:
  RowTask() = default;
  template <class Fn>
  explicit RowTask(Fn& fn)
      : context_(static_cast<void*>(&fn)),
        call_([](void* context, std::int64_t row) { (*static_cast<Fn*>(context))(row); }) {}

  void operator()(std::int64_t row) const { call_(context_, row); }
  explicit operator bool() const { return call_ != nullptr; }

 private:
  void* context_ = nullptr;
  void (*call_)(void*, std::int64_t) = nullptr;
};

// Parses LUMO_NATIVE_THREADS; throws std::invalid_argument or std::out_of_range.
std::uint64_t parse_thread_count(const std::string& text);

// Participants (calling thread included) for a job over `rows` rows.
// `configured_text` is the LUMO_NATIVE_THREADS value, or nullopt when unset.
std::uint64_t choose_thread_count(std::int64_t rows, std::uint64_t hardware_threads,
                                  const std::optional<std::string>& configured_text);

std::uint64_t detected_hardware_threads();
std::optional<std::string> configured_thread_text();

// How participants claim rows. With home ranges each participant first works through its own
// contiguous share of the rows, so a row tends to run on the same thread, and the same core's
// cache, call after call; then it takes what is left of the others' shares. Without them every
// participant claims from one shared counter. A claim takes `chunk` consecutive rows.
struct ClaimPolicy {
  std::int64_t chunk = 1;
  bool home_ranges = true;
};

class RowThreadPool {
 public:
  // Starts a worker thread running the given loop; replaceable so tests can make it fail.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  static constexpr std::uint64_t kMaxParticipants = 16;

  explicit RowThreadPool(std::int64_t rows);
  RowThreadPool(std::int64_t rows, std::uint64_t hardware_threads,
                const std::optional<std::string>& configured_text,
                const ThreadStarter& start_thread = {}, ClaimPolicy claiming = {});
  ~RowThreadPool();

  RowThreadPool(const RowThreadPool&) = delete;
  RowThreadPool& operator=(const RowThreadPool&) = delete;

  std::uint64_t thread_count() const { return thread_count_; }
  std::uint64_t worker_count() const { return threads_.size(); }

  // Runs task on rows [0, row_count) across all participants; rethrows the first failure.
  void run(std::int64_t row_count, RowTask task);

 private:
  // Two lines: the adjacent-line prefetcher moves 64-byte lines in pairs.
  static constexpr std::size_t kLine = 128;

  // One participant's share of the rows of a job; only it and thieves write `next`.
  struct alignas(kLine) RangeCursor {
    std::atomic<std::int64_t> next{0};
    std::int64_t end = 0;
  };

  void start_workers(const ThreadStarter& start_thread);
  void stop_and_join();
  void worker_loop(std::size_t participant);
  bool join_job(std::size_t participant);
  void leave_job(std::size_t participant);
  bool workers_outside() const;
  void share_rows(std::int64_t row_count);
  void run_rows(std::size_t participant);
  bool run_range(RangeCursor& cursor);
  void capture_exception();

  // Read-mostly: written when a job is published, read by every participant and idle poller.
  alignas(kLine) std::uint64_t thread_count_ = 1;
  ClaimPolicy claiming_;
  std::size_t ranges_ = 1;
  RowTask task_;
  // Written under mutex_, but atomic so that spinning threads can watch them without it.
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};

  // Whether the current job takes members; a worker that wakes after the caller closed
  // it stays out, so the caller never waits for it.
  std::atomic<bool> job_open_{false};
  // Set while the caller sleeps until every member has left.
  std::atomic<bool> caller_waiting_{false};

  // Whether worker `participant` is inside a job; each on its own line.
  struct alignas(kLine) WorkerSlot {
    std::atomic<bool> inside{false};
  };
  std::array<WorkerSlot, kMaxParticipants> slots_;

  std::array<RangeCursor, kMaxParticipants> cursors_;

  alignas(kLine) std::mutex mutex_;
  std::condition_variable task_ready_;
  std::condition_variable task_done_;
  std::condition_variable workers_started_;
  std::uint64_t started_ = 0;
  std::exception_ptr error_;
  std::vector<std::thread> threads_;
};

// The per-state face of the pool: every state class runs its rows through one of these.
class RowRunner {
 public:
  explicit RowRunner(std::int64_t batch_size) : batch_size_(batch_size) {}

  std::int64_t batch_size() const { return batch_size_; }

  // Lazily creates the pool when the batch is large enough for this operation.
  void ensure_pool(std::int64_t min_rows) {
    if (batch_size_ >= min_rows && !pool_) {
      pool_ = std::make_unique<RowThreadPool>(batch_size_);
      workers_.store(pool_->worker_count(), std::memory_order_release);
    }
  }

  // Whether parallel_for_rows(min_rows, ...) runs every row on the calling thread.
  bool runs_inline(std::int64_t min_rows) const {
    return batch_size_ < min_rows || !pool_ || pool_->worker_count() == 0;
  }

  // Runs fn(row) for every row; inline and in row order below min_rows or without workers.
  template <class Fn>
  void parallel_for_rows(std::int64_t min_rows, Fn&& fn) {
    if (runs_inline(min_rows)) {
      for (std::int64_t row = 0; row < batch_size_; ++row) fn(row);
      return;
    }
    pool_->run(batch_size_, RowTask(fn));
  }

  // Safe to read while another thread holds the state lock and creates the pool.
  std::uint64_t worker_count() const { return workers_.load(std::memory_order_acquire); }
  bool has_pool() const { return pool_ != nullptr; }

 private:
  std::int64_t batch_size_;
  std::unique_ptr<RowThreadPool> pool_;
  std::atomic<std::uint64_t> workers_{0};
};

}  // namespace lumo
