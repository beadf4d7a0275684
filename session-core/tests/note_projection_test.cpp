// The projector contract: what project_claims lets through from a projector.
#include "note_projection.hpp"

#include <gtest/gtest.h>

#include "library_fixture.hpp"

namespace {

using namespace library_test;
using note_projection::NoteProjectionError;
using note_projection::ProjectedLocator;

TEST(NoteProjection, ClaimTypesRoundTrip) {
  for (std::string_view name : {"summary", "decision", "action", "proposal", "question", "point"}) {
    auto type = note_projection::claim_type_from_name(name);
    ASSERT_TRUE(type) << name;
    EXPECT_EQ(note_projection::claim_type_name(*type), name);
  }
  EXPECT_FALSE(note_projection::claim_type_from_name("Summary"));
}

TEST(NoteProjection, OutputIsCheckedAgainstTheGivenTurns) {
  const std::vector<std::string> texts = {"h\u00E9llo", "world"};
  const auto request = note_projection::ProjectRequest::make("m", std::string(64, '1'), std::string(64, '2'),
                                                             std::string(64, '3'));
  EXPECT_TRUE(uuid::is_lower_v4(request.request_id));
  EXPECT_NE(request.request_id,
            note_projection::ProjectRequest::make("m", "", "", "").request_id);
  const std::string digest(64, 'e');
  struct Case {
    const char* name;
    std::vector<note_projection::ProjectedClaim> claims;
    bool accepted;
  };
  const Case cases[] = {
      {"spans within scalars", {claim(0, "a", {{0, 0, 5, digest}}), claim(1, "b", {{1, 4, 5, digest}})}, true},
      {"end past the turn", {claim(0, "a", {{0, 0, 6, digest}})}, false},
      {"empty span", {claim(0, "a", {{1, 2, 2, digest}})}, false},
      {"no such turn", {claim(0, "a", {{2, 0, 1, digest}})}, false},
      {"upper-case digest", {claim(0, "a", {{0, 0, 1, std::string(64, 'E')}})}, false},
      {"repeated ordinal", {claim(4, "a"), claim(4, "b")}, false},
  };
  for (const Case& c : cases) {
    FakeProjector projector;
    projector.claims["m"] = c.claims;
    auto r = note_projection::project_claims(projector, request, texts);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, NoteProjectionError::Kind::Invalid) << c.name;
    }
  }

  FakeProjector failing;
  failing.error = NoteProjectionError{NoteProjectionError::Kind::ArtifactChanged, "changed"};
  EXPECT_EQ(note_projection::project_claims(failing, request, texts).error().kind,
            NoteProjectionError::Kind::ArtifactChanged);

  FakeProjector closed;
  closed.admitted_ = false;
  EXPECT_EQ(note_projection::project_claims(closed, request, texts).error().kind, NoteProjectionError::Kind::Invalid);
  EXPECT_EQ(closed.calls, 0);
  EXPECT_EQ(note_projection::project_claims(note_projection::UnavailableProjector(), request, texts).error().kind,
            NoteProjectionError::Kind::Invalid);
}

}  // namespace
