// Transcript deletion, permanent deletion, the Trash and the retention pass
// on real storage roots.
#include <gtest/gtest.h>

#include "deletion_fixture.hpp"
#include "meeting_deletion.hpp"
#include "meeting_trash.hpp"
#include "retention_pass.hpp"
#include "transcript_deletion.hpp"

namespace {
using namespace deletion_test;
}  // namespace
