#include "rlbwt/huge_page_memory.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using lumo::rlbwt::huge_page_allocate;
using lumo::rlbwt::huge_page_block_bytes;
using lumo::rlbwt::huge_page_deallocate;

struct Block {
  std::uint8_t* data;
  std::size_t bytes;
  std::uint8_t tag;
};

Block make_block(std::size_t bytes, std::uint8_t tag) {
  auto* data = static_cast<std::uint8_t*>(huge_page_allocate(bytes));
  std::memset(data, tag, bytes);
  return {data, bytes, tag};
}

// Every byte still holds the block's own tag: no other block overlapped it.
bool intact(const Block& block) {
  return std::all_of(block.data, block.data + block.bytes, [&](std::uint8_t b) { return b == block.tag; });
}

std::size_t random_size(std::mt19937_64& random) {
  switch (random() % 4) {
    case 0: return 1 + random() % 256;
    case 1: return 1 + random() % 8192;
    case 2: return 1 + random() % 300000;
    default: return random() % 16 == 0 ? (1u << 20) + 1 + random() % 100000 : 1 + random() % 2048;
  }
}

TEST(HugePageMemory, SizeClassesHoldTheRequestWithBoundedWaste) {
  std::size_t previous = 0;
  for (std::size_t bytes = 1; bytes <= (std::size_t{1} << 20) + 4096; bytes += bytes < 4096 ? 1 : 61) {
    const std::size_t block = huge_page_block_bytes(bytes);
    ASSERT_GE(block, bytes) << bytes;
    ASSERT_GE(block, previous) << bytes;  // a larger request never gets a smaller class
    if (bytes <= (std::size_t{1} << 20)) {
      ASSERT_EQ(block % 16, 0u) << bytes;
      ASSERT_LE(block, bytes + bytes / 4 + 16) << bytes;
    } else {
      ASSERT_EQ(block, bytes) << bytes;  // beyond the classes a block is exactly what was asked
    }
    previous = block;
  }
  for (std::size_t boundary : {16u, 256u, 320u, 512u, 640u, 4096u, 1u << 20}) {
    EXPECT_EQ(huge_page_block_bytes(boundary), boundary);
  }
}

TEST(HugePageMemory, BlocksAreAlignedAndNeverOverlapUnderRandomUse) {
  std::mt19937_64 random(20261218);
  std::vector<Block> live;
  for (int i = 0; i < 20000; ++i) {
    if (live.empty() || random() % 3 != 0) {
      live.push_back(make_block(random_size(random), static_cast<std::uint8_t>(i)));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(live.back().data) % 16, 0u);
    } else {
      const std::size_t at = random() % live.size();
      ASSERT_TRUE(intact(live[at])) << "block of " << live[at].bytes << " bytes";
      huge_page_deallocate(live[at].data, live[at].bytes);
      live[at] = live.back();
      live.pop_back();
    }
  }
  for (const Block& block : live) {
    ASSERT_TRUE(intact(block)) << "block of " << block.bytes << " bytes";
    huge_page_deallocate(block.data, block.bytes);
  }
}

#if !defined(LUMO_PLAIN_ALLOCATION)
TEST(HugePageMemory, AFreedBlockServesTheNextRequestOfItsClass) {
  void* first = huge_page_allocate(1000);
  huge_page_deallocate(first, 1000);
  void* second = huge_page_allocate(huge_page_block_bytes(1000));  // same class, other size
  EXPECT_EQ(second, first);
  huge_page_deallocate(second, huge_page_block_bytes(1000));
}

// A fork while another thread is inside the arena: the child must still allocate.
// (Not in sanitizer builds: there every block is the sanitizer runtime's own.)
// Blocks above 64 KB skip the thread caches, so the other thread is mostly holding
// a class lock; a lock left held in the child would hang it.
TEST(HugePageMemory, AChildForkedDuringAllocationCanAllocate) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) huge_page_deallocate(huge_page_allocate(100000), 100000);
  });
  int hung = 0;
  for (int i = 0; i < 20; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      huge_page_deallocate(huge_page_allocate(100000), 100000);
      huge_page_deallocate(huge_page_allocate(64), 64);
      _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  stop = true;
  busy.join();
  EXPECT_EQ(hung, 0);
}
#endif

// Blocks allocated on one thread and freed on another, as rows are when different
// pool threads serve them from call to call.
TEST(HugePageMemory, ThreadsShareTheArenaSafely) {
  std::mutex handoff_mutex;
  std::vector<Block> handoff;
  std::vector<std::thread> threads;
  std::vector<int> broken(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 random(1000 + t);
      std::vector<Block> mine;
      for (int i = 0; i < 4000; ++i) {
        mine.push_back(make_block(random_size(random) % 20000 + 1, static_cast<std::uint8_t>(t * 31 + i)));
        if (random() % 2 == 0) {
          std::lock_guard<std::mutex> lock(handoff_mutex);
          handoff.push_back(mine.back());
          mine.pop_back();
        }
        if (random() % 3 == 0) {
          Block other{};
          {
            std::lock_guard<std::mutex> lock(handoff_mutex);
            if (handoff.empty()) continue;
            other = handoff.back();
            handoff.pop_back();
          }
          broken[t] += !intact(other);
          huge_page_deallocate(other.data, other.bytes);
        }
      }
      for (const Block& block : mine) {
        broken[t] += !intact(block);
        huge_page_deallocate(block.data, block.bytes);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Block& block : handoff) {
    EXPECT_TRUE(intact(block));
    huge_page_deallocate(block.data, block.bytes);
  }
  for (int t = 0; t < 8; ++t) EXPECT_EQ(broken[t], 0) << "thread " << t;
}

}  // namespace
