/*
 * Tests a facade over a shared coordinator that lets one product operation run at a time. claim()
 * returns a move-only claim or Busy, and dropping an unsettled claim frees the slot. Settling a
 * claim with an ActiveOperation turns it into a running operation that stays active until finish
 * is called with that operation's id. Ownership of a claim follows the object across moves and
 * threads.
 */
#include "product_facade.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace desktop::product_facade {
namespace {

// Only fixed, well-formed UUID texts are passed, so the parse result is unwrapped directly.
Uuid id(std::string_view text) { return Uuid::parse(text).value(); }

// A transcript retry in the transcribing state, keyed by the given operation id, with a fixed
// second id.
ActiveOperation retry(std::string_view operation) {
  return ActiveOperation{ProductOperationKind::TranscriptRetry, ProductOperationState::Transcribing, id(operation),
                         id("6f1d2a8e-3c4b-4d5e-8f90-a1b2c3d4e5f6")};
}

TEST(ProductOperationFacade, SecondClaimIsRefusedWhileTheFirstIsHeldAndSucceedsOnceDropped) {
  ProductOperationFacade facade(std::make_shared<ProductOperationCoordinator>());
  EXPECT_FALSE(facade.is_active());
  {
    auto first = facade.claim();
    ASSERT_TRUE(first);
    EXPECT_TRUE(facade.is_active());
    auto second = facade.claim();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ProductOperationError::Busy);
    // Busy maps to a fixed user sentence.
    EXPECT_EQ(sentence(second.error()), "Another meeting action is already in progress.");
  }
  EXPECT_FALSE(facade.is_active());
  EXPECT_TRUE(facade.claim());
}

TEST(ProductOperationFacade, SettledClaimRunsUntilFinishedWithItsOwnId) {
  ProductOperationFacade facade(std::make_shared<ProductOperationCoordinator>());
  const Uuid operation = id("0b7c1e6a-9d2f-4a3b-8c4d-5e6f7a8b9c0d");
  {
    auto claim = facade.claim();
    ASSERT_TRUE(claim);
    // settle consumes the claim; leaving the scope then does not free the slot.
    ASSERT_TRUE(OperationClaim::settle(std::move(*claim), retry(operation.text())));
  }
  EXPECT_TRUE(facade.is_active()) << "a settled claim leaves the operation running";
  EXPECT_EQ(facade.claim().error(), ProductOperationError::Busy);
  // finish with a different id leaves the running operation active.
  facade.finish(id("11111111-2222-4333-8444-555555555555"));
  EXPECT_TRUE(facade.is_active()) << "another id changes nothing";
  facade.finish(operation);
  EXPECT_FALSE(facade.is_active());
}

TEST(ProductOperationFacade, FinishLeavesAReservedSlotReserved) {
  ProductOperationFacade facade(std::make_shared<ProductOperationCoordinator>());
  auto claim = facade.claim();
  ASSERT_TRUE(claim);
  // finish does not release a claim that is reserved but not settled; only dropping it does.
  facade.finish(id("0b7c1e6a-9d2f-4a3b-8c4d-5e6f7a8b9c0d"));
  EXPECT_TRUE(facade.is_active());
}

TEST(ProductOperationFacade, ClaimHandedToAnotherThreadIsReleasedThere) {
  ProductOperationFacade facade(std::make_shared<ProductOperationCoordinator>());
  auto claim = facade.claim();
  ASSERT_TRUE(claim);
  // The claim is moved into the thread and destroyed there, and the slot is free once the thread
  // is joined.
  std::thread worker([held = std::move(*claim)]() mutable {
    OperationClaim released = std::move(held);  // dropped at the end of the thread's work
  });
  worker.join();
  EXPECT_FALSE(facade.is_active());
}

TEST(ProductOperationFacade, MoveAssigningOverAHeldClaimReleasesIt) {
  ProductOperationFacade first(std::make_shared<ProductOperationCoordinator>());
  ProductOperationFacade second(std::make_shared<ProductOperationCoordinator>());
  auto a = first.claim();
  auto b = second.claim();
  ASSERT_TRUE(a && b);
  *a = std::move(*b);
  EXPECT_FALSE(first.is_active());
  EXPECT_TRUE(second.is_active());
}

// Error sentences and the kind and state texts are fixed strings.
TEST(ProductOperationFacade, SentencesAndRecordTextsAreFixed) {
  EXPECT_EQ(sentence(ProductOperationError::TranscriptChanged),
            "The transcript changed. Refresh the meeting and try again.");
  EXPECT_EQ(sentence(ProductOperationError::Unavailable), "This action is not available right now. Try again.");
  EXPECT_EQ(sentence(ProductOperationError::NoteGenerationRetired),
            "Automatic note generation is no longer available.");
  EXPECT_EQ(kind_text(ProductOperationKind::RestoreWithheldTurn), "restore-withheld-turn");
  EXPECT_EQ(kind_text(ProductOperationKind::GenerateNote), "generate-note");
  EXPECT_EQ(kind_text(ProductOperationKind::TranscriptRetry), "transcript-retry");
  EXPECT_EQ(state_text(ProductOperationState::Correcting), "correcting");
  EXPECT_EQ(state_text(ProductOperationState::Summarizing), "summarizing");
  EXPECT_EQ(state_text(ProductOperationState::Transcribing), "transcribing");
}

}  // namespace
}  // namespace desktop::product_facade
