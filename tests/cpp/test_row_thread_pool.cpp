#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "module/row_thread_pool.hpp"

namespace lumo {
namespace {

struct ThreadCountCase {
  const char* label;
  std::int64_t rows;
  std::uint64_t hardware;
  std::optional<std::string> configured;
  std::uint64_t expected;
};

TEST(ThreadCount, FollowsHardwareEnvironmentAndCap) {
  const std::vector<ThreadCountCase> cases = {
      {"unset on 8", 100, 8, std::nullopt, 8},
      {"unset on 64 hits the cap", 100, 64, std::nullopt, 16},
      {"zero", 100, 8, "0", 1},
      {"empty", 100, 8, "", 1},
      {"trailing letter", 100, 8, "4x", 1},
      {"plus sign", 100, 8, "+4", 1},
      {"leading space", 100, 8, " 4", 1},
      {"past 2^64", 100, 8, "18446744073709551616", 1},
      {"three on 8", 100, 8, "3", 3},
      {"32 capped by hardware", 100, 8, "32", 8},
      {"fewer rows than threads", 5, 8, std::nullopt, 5},
      {"one row", 1, 8, std::nullopt, 1},
      {"hardware reports 0", 100, 0, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_thread_count(c.rows, c.hardware, c.configured), c.expected) << c.label;
  }
}

TEST(ThreadCount, ParseRejectsNonDigits) {
  EXPECT_THROW(parse_thread_count("4x"), std::invalid_argument);
  try {
    parse_thread_count("");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "thread count must contain only digits");
  }
  EXPECT_THROW(parse_thread_count("99999999999999999999"), std::out_of_range);
  EXPECT_EQ(parse_thread_count("0"), 1u);
  EXPECT_EQ(parse_thread_count("007"), 7u);
}

TEST(RowThreadPool, WorkerCountMatchesThreadCount) {
  RowThreadPool on8(100, 8, std::nullopt);
  EXPECT_EQ(on8.thread_count(), 8u);
  EXPECT_EQ(on8.worker_count(), 7u);
  RowThreadPool on64(100, 64, std::nullopt);
  EXPECT_EQ(on64.worker_count(), 15u);
  RowThreadPool three(100, 8, std::string("3"));
  EXPECT_EQ(three.worker_count(), 2u);
}

// A pool that stops handing out rows, or stops finishing jobs, would hang the caller: such a
// run fails here instead of stalling the suite.
template <class Body>
void within_a_minute(Body&& body) {
  auto done = std::async(std::launch::async, std::forward<Body>(body));
  if (done.wait_for(std::chrono::minutes(1)) == std::future_status::timeout) {
    ADD_FAILURE() << "the pool did not finish";
    std::_Exit(1);
  }
  done.get();
}

struct ClaimCase {
  const char* label;
  ClaimPolicy policy;
};

const std::vector<ClaimCase> kClaimCases = {
    {"home ranges", {1, true}},
    {"home ranges in chunks of 3", {3, true}},
    {"one shared counter", {1, false}},
    {"shared counter in chunks of 4", {4, false}},
};

TEST(RowThreadPool, EveryRowRunsExactlyOnceAcrossRepeatedJobs) {
  for (const auto& c : kClaimCases) {
    RowThreadPool pool(1000, 8, std::nullopt, {}, c.policy);
    // Row counts that do not divide evenly, and fewer rows than participants.
    for (const std::int64_t rows : {1000, 997, 5, 1}) {
      for (int job = 0; job < 20; ++job) {
        std::vector<std::atomic<int>> runs(rows);
        auto fn = [&](std::int64_t row) { runs[row].fetch_add(1); };
        pool.run(rows, RowTask(fn));
        for (const auto& r : runs) ASSERT_EQ(r.load(), 1) << c.label << ", " << rows << " rows, job " << job;
      }
    }
  }
}

// Each participant starts on its own share, so a share whose owner is held up in a long row
// must still be finished by the others: here row 0 waits until every row outside its own
// claim has run.
TEST(RowThreadPool, SharesOfABusyParticipantAreTakenOver) {
  for (const auto& c : kClaimCases) {
    RowThreadPool pool(64, 4, std::nullopt, {}, c.policy);
    std::atomic<std::int64_t> others{0};
    auto fn = [&](std::int64_t row) {
      if (row != 0) {
        others.fetch_add(1);
        return;
      }
      while (others.load() < 64 - c.policy.chunk) std::this_thread::yield();
    };
    within_a_minute([&] { pool.run(64, RowTask(fn)); });
    EXPECT_EQ(others.load(), 63) << c.label;
  }
}

// Workers that wake after a job closed back out again; with many empty jobs back to back
// some do so while the caller is publishing the next one, which must neither lose a member
// nor count one twice.
TEST(RowThreadPool, ManyEmptyJobsBackToBackAllFinish) {
  RowThreadPool pool(64, 8, std::nullopt);
  std::atomic<std::int64_t> runs{0};
  auto fn = [&](std::int64_t) { runs.fetch_add(1, std::memory_order_relaxed); };
  within_a_minute([&] {
    for (int job = 0; job < 20000; ++job) pool.run(64, RowTask(fn));
  });
  EXPECT_EQ(runs.load(), 20000 * 64);
}

TEST(RowThreadPool, RowsRunOnSeveralThreads) {
  RowThreadPool pool(64, 4, std::nullopt);
  std::mutex mutex;
  std::set<std::thread::id> seen;
  auto fn = [&](std::int64_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(mutex);
    seen.insert(std::this_thread::get_id());
  };
  pool.run(64, RowTask(fn));
  EXPECT_GT(seen.size(), 1u);
}

TEST(RowThreadPool, TwoFailingRowsGiveExactlyOneException) {
  for (const auto& c : kClaimCases) {
    RowThreadPool pool(256, 8, std::nullopt, {}, c.policy);
    std::atomic<int> thrown{0};
    auto fn = [&](std::int64_t row) {
      if (row == 3 || row == 200) {
        thrown.fetch_add(1);
        throw std::runtime_error(row == 3 ? "row three" : "row two hundred");
      }
    };
    int caught = 0;
    try {
      pool.run(256, RowTask(fn));
    } catch (const std::runtime_error& e) {
      ++caught;
      const std::string message = e.what();
      EXPECT_TRUE(message == "row three" || message == "row two hundred") << message;
    }
    EXPECT_EQ(caught, 1) << c.label;
    EXPECT_GE(thrown.load(), 1) << c.label;
    // The pool stays usable and the error does not leak into the next job.
    std::atomic<int> runs{0};
    auto count = [&](std::int64_t) { runs.fetch_add(1); };
    pool.run(256, RowTask(count));
    EXPECT_EQ(runs.load(), 256) << c.label;
  }
}

// After a failure no participant claims another row, in any share: here the three other
// participants are each held inside a row until well after row 0 has thrown, and none of
// them may start a second one.
TEST(RowThreadPool, NoRowStartsAfterTheFailureIsSeen) {
  for (const auto& c : kClaimCases) {
    RowThreadPool pool(64, 4, std::nullopt, {}, c.policy);
    std::atomic<int> started{0};
    std::atomic<bool> thrown{false}, release{false};
    auto fn = [&](std::int64_t row) {
      started.fetch_add(1);
      if (row == 0) {
        while (started.load() < 4) std::this_thread::yield();
        thrown.store(true);
        throw std::runtime_error("row zero");
      }
      while (!release.load()) std::this_thread::yield();
    };
    // Generous for the failure to be recorded, even under the sanitizers.
    std::thread releaser([&] {
      while (!thrown.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      release.store(true);
    });
    within_a_minute([&] { EXPECT_THROW(pool.run(64, RowTask(fn)), std::runtime_error); });
    releaser.join();
    EXPECT_EQ(started.load(), 4) << c.label;
  }
}

TEST(RowThreadPool, FailedThreadCreationDegradesToInline) {
  int attempts = 0;
  auto refuse_second = [&](std::function<void()> loop) {
    if (++attempts == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread constructor failed");
    return std::thread(std::move(loop));
  };
  RowThreadPool pool(100, 8, std::nullopt, refuse_second);
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_EQ(pool.worker_count(), 0u);
  // The degraded pool still runs every job, on the calling thread, in row order.
  std::vector<std::int64_t> order;
  const auto caller = std::this_thread::get_id();
  auto fn = [&](std::int64_t row) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(row);
  };
  pool.run(100, RowTask(fn));
  ASSERT_EQ(order.size(), 100u);
  for (std::int64_t row = 0; row < 100; ++row) ASSERT_EQ(order[row], row);
}

TEST(RowRunner, BelowThresholdRunsInlineInOrderAndStopsAtFirstFailure) {
  RowRunner runner(63);
  runner.ensure_pool(64);
  EXPECT_FALSE(runner.has_pool());
  EXPECT_EQ(runner.worker_count(), 0u);
  std::vector<std::int64_t> order;
  const auto caller = std::this_thread::get_id();
  runner.parallel_for_rows(64, [&](std::int64_t row) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(row);
  });
  for (std::int64_t row = 0; row < 63; ++row) ASSERT_EQ(order[row], row);

  order.clear();
  EXPECT_THROW(runner.parallel_for_rows(64,
                                        [&](std::int64_t row) {
                                          order.push_back(row);
                                          if (row == 5) throw std::runtime_error("stop");
                                        }),
               std::runtime_error);
  EXPECT_EQ(order.size(), 6u);
}

TEST(RowRunner, AtThresholdCreatesPoolOnceAndRunsEveryRow) {
  RowRunner runner(64);
  runner.ensure_pool(64);
  ASSERT_TRUE(runner.has_pool());
  const auto workers = runner.worker_count();
  runner.ensure_pool(64);
  EXPECT_EQ(runner.worker_count(), workers);
  std::vector<std::atomic<int>> runs(64);
  runner.parallel_for_rows(64, [&](std::int64_t row) { runs[row].fetch_add(1); });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
}

}  // namespace
}  // namespace lumo
