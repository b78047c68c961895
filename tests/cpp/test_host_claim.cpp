/*
 * Checks that a claim on a host's address stays current until a newer claim is made on the same
 * address, and that claims on other addresses do not matter.
 */
#include "module/host_claim.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace lumo {
namespace {

TEST(HostClaim, TheNewestClaimOfAHostIsTheOnlyCurrentOne) {
  int host = 0, other_host = 0;
  HostClaim unclaimed;
  EXPECT_TRUE(unclaimed.current());

  auto first = std::make_unique<HostClaim>();
  first->claim(&host);
  HostClaim elsewhere;
  elsewhere.claim(&other_host);
  EXPECT_TRUE(first->current());

  HostClaim second;
  second.claim(&host);
  EXPECT_FALSE(first->current());
  EXPECT_TRUE(second.current());
  EXPECT_TRUE(elsewhere.current());

  // An older state dying leaves the newer one current.
  first.reset();
  EXPECT_TRUE(second.current());
}

TEST(HostClaim, AHostWhoseClaimsAllDiedStartsAfresh) {
  int host = 0;
  { HostClaim gone; gone.claim(&host); }
  // The earlier claim ended with its scope, so this one is current, yet a newer claim still
  // displaces it.
  HostClaim again;
  again.claim(&host);
  EXPECT_TRUE(again.current());
  HostClaim newer;
  newer.claim(&host);
  EXPECT_FALSE(again.current());
}

}  // namespace
}  // namespace lumo
