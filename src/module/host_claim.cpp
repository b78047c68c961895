/*
 * One mutex-guarded table maps each host key to a shared ticket cell; a new claim overwrites the
 * cell, so older holders no longer match it.
 */
#include "module/host_claim.hpp"

#include <mutex>
#include <unordered_map>

namespace lumo {

namespace {

struct Claims {
  std::mutex mutex;
  std::uint64_t last_ticket = 0;
  // Weak, so only the claiming states keep a cell alive.
  std::unordered_map<const void*, std::weak_ptr<std::atomic<std::uint64_t>>> cells;
};

// Never destroyed: a state may outlive the module's static objects at interpreter exit.
Claims& claims() {
  static auto* all = new Claims();
  return *all;
}

}  // namespace

void HostClaim::claim(const void* host_key) {
  Claims& all = claims();
  std::lock_guard<std::mutex> lock(all.mutex);
  auto& slot = all.cells[host_key];
  std::shared_ptr<std::atomic<std::uint64_t>> cell = slot.lock();
  if (cell == nullptr) {
    cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    slot = cell;
  }
  key_ = host_key;
  // Tickets are unique across hosts: if A claims with 1 and B reclaims the key with 2, A's
  // current() turns false.
  ticket_ = ++all.last_ticket;
  cell->store(ticket_, std::memory_order_release);
  cell_ = std::move(cell);
}

HostClaim::~HostClaim() {
  if (cell_ == nullptr) return;
  Claims& all = claims();
  std::lock_guard<std::mutex> lock(all.mutex);
  // Released before the lookup, since our own reference would keep expired() false and the entry
  // would stay.
  cell_.reset();
  const auto found = all.cells.find(key_);
  if (found != all.cells.end() && found->second.expired()) all.cells.erase(found);
}

}  // namespace lumo
