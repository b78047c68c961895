#pragma once

// Which live state last bound a host's automaton. Each state keeps its own list of the
// hash slots it filled and clears only those on a reset, so two states stepping one
// host's arrays would leave each other's transitions behind and answer from text a row
// no longer holds. The newest binding takes the host over; calls through an older one
// are refused. A state claims the host once it is fully bound, and lets go when it dies.

#include <atomic>
#include <cstdint>
#include <memory>

namespace lumo {

class HostClaim {
 public:
  HostClaim() = default;
  HostClaim(const HostClaim&) = delete;
  HostClaim& operator=(const HostClaim&) = delete;
  ~HostClaim();

  // `host_key` names the host's storage (the data address of an array only it binds).
  void claim(const void* host_key);

  // False once a newer state claimed the same host. One atomic load: runs on every call.
  bool current() const {
    return cell_ == nullptr || cell_->load(std::memory_order_acquire) == ticket_;
  }

 private:
  const void* key_ = nullptr;
  std::shared_ptr<std::atomic<std::uint64_t>> cell_;  // the ticket of the host's newest claim
  std::uint64_t ticket_ = 0;
};

}  // namespace lumo
