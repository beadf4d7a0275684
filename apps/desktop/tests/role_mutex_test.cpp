/*
 * Tests RoleMutex, a lock that wraps a value and carries a role name. lock() returns an
 * expected-style result, and the error names the role once a holder has let an exception escape.
 * lock_clearing_poison() returns the guard directly, and the mutex is healthy again after that
 * guard ends. Exceptions that are caught inside the holder, or that began before the guard
 * existed, do not poison the mutex.
 */
#include "role_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace desktop {
namespace {

TEST(RoleMutex, GuardsItsValueAndStaysHealthyAfterOrdinaryUse) {
  RoleMutex<int> mutex("counter lock", 1);
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    **guard += 41;
  }
  // The first guard's scope has closed, so this lock succeeds and sees 1 + 41 = 42.
  auto again = mutex.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 42);
  EXPECT_EQ(mutex.role(), "counter lock");
}

TEST(RoleMutex, HolderThatFailsLeavesItPoisonedWithItsRoleName) {
  RoleMutex<int> mutex("application model lock", 0);
  EXPECT_THROW(
      {
        auto guard = mutex.lock();
        **guard = 7;  // a half-finished change
        throw std::runtime_error("failed while holding");
      },
      std::runtime_error);
  EXPECT_TRUE(mutex.is_poisoned());
  auto refused = mutex.lock();
  // Once poisoned, lock yields an error instead of the value, and it does not block.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().role, "application model lock");
  EXPECT_EQ(refused.error().message(), "application model lock is poisoned");
  // The refused lock was released again: another thread is not blocked.
  std::thread other([&] { EXPECT_FALSE(mutex.lock()); });
  // The other thread's lock also fails rather than hanging, which shows the refused attempt did
  // not keep the lock held.
  other.join();
}

TEST(RoleMutex, ClearingThePoisonHandsTheValueToTheReplacingCaller) {
  RoleMutex<int> mutex("library reader lock", 0);
  EXPECT_THROW(
      {
        auto guard = mutex.lock();
        **guard = 7;
        throw std::runtime_error("failed while holding");
      },
      std::runtime_error);
  ASSERT_FALSE(mutex.lock());
  {
    // The guard returned here is not wrapped in an expected, so a single dereference reaches the
    // value.
    auto guard = mutex.lock_clearing_poison();
    EXPECT_EQ(*guard, 7);  // the half-changed value is there for the caller to replace
    *guard = 0;
  }
  EXPECT_FALSE(mutex.is_poisoned());
  auto again = mutex.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 0);
}

TEST(RoleMutex, ExceptionThrownAndCaughtInsideTheHolderDoesNotPoison) {
  RoleMutex<int> mutex("command lock", 0);
  {
    auto guard = mutex.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  // The exception never leaves the guard's scope, so the guard is released normally.
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(RoleMutex, GuardTakenDuringAnUnrelatedUnwindIsNotBlamedForIt) {
  RoleMutex<int> mutex("capture task lock", 0);
  struct LocksInDestructor {
    RoleMutex<int>* mutex;
    ~LocksInDestructor() {
      auto guard = mutex->lock();  // taken and released while another exception is in flight
      if (guard) **guard = 1;
    }
  };
  EXPECT_THROW(
      {
        LocksInDestructor cleanup{&mutex};
        throw std::runtime_error("unrelated");
      },
      std::runtime_error);
  // A guard whose whole life falls inside one unwind leaves the mutex healthy, even though an
  // exception is in flight when it is released.
  EXPECT_FALSE(mutex.is_poisoned());
}

}  // namespace
}  // namespace desktop
