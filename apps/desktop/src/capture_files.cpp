/*
 * Writes and completes a meeting's on-disk record of a capture attempt. `create_attempt` builds
 * the attempt receipt and a first meeting record in a staging directory and publishes them
 * together as the meeting directory. `load_attempt_receipt` reads that receipt back and checks it
 * against the record. `commit_captured_meeting` verifies the session file and both audio legs
 * against their expected digests, then rewrites an Incomplete record that has ownership as
 * Captured. The remaining functions check digest sets, sample counts and a process's identity, and
 * write the ownership receipt.
 */
#include "capture_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "app_state.hpp"
#include "audio_verification.hpp"
#include "capture_receipts.hpp"
#include "digest.hpp"
#include "staged_directory.hpp"
#include "storage.hpp"
#include "writer_lock.hpp"

namespace desktop {

namespace meeting = session_core::meeting;
namespace storage = session_core::storage;
namespace supervision = session_core::supervision;

namespace {

// Every failure from this file reaches callers as display text.
std::string text_of(const meeting::MeetingError& error) { return meeting::display(error); }

}  // namespace

std::expected<AttemptContext, std::string> create_attempt(const StorageContext& context, std::string_view meeting_id,
                                                          std::string_view attempt_id, std::uint64_t retention_days,
                                                          const StartAttestation& attestation,
                                                          const std::filesystem::path& executable) {
  const auto root = storage::StorageRoot::from_canonical(context.storage_root);
  // An unusable meeting directory fails here, before anything is created on disk.
  auto dir = session_core::retention::meeting_dir(root, meeting_id);
  if (!dir) return std::unexpected(storage::display(dir.error()));
  const std::filesystem::path meeting_dir = *dir;
  auto staging_parent = root.resolve(std::filesystem::path(std::string(kMeetingStagingDirectory)));
  if (!staging_parent) return std::unexpected(storage::display(staging_parent.error()));

  // The meeting directory appears with its first record or not at all: it is
  // built aside (same file system, outside meetings/) and renamed in without
  // replacing anything. A crash before the rename leaves only a staging
  // leftover, which start-up removes; a meetings/<id> without meeting.json
  // would stop every later start-up.
  auto stage = session_core::staging::create_stage(*staging_parent);
  if (!stage) return std::unexpected(storage::display(stage.error()));
  const std::filesystem::path staged = *stage;
  // The fresh stage is removed if its capture directory cannot be made.
  if (auto made = storage::create_private_dir(staged / "capture"); !made) {
    (void)session_core::staging::remove_tree(staged);
    return std::unexpected(storage::display(made.error()));
  }

  // Every step after the stage exists; any error returns early so the single cleanup after the
  // call removes the stage.
  auto build = [&]() -> std::expected<AttemptContext, std::string> {
    const std::uint64_t created = now_epoch_seconds();
    // Checked before multiplying, so the seconds always fit in 64 bits; 30 days gives 2,592,000
    // seconds.
    if (retention_days > std::numeric_limits<std::uint64_t>::max() / 86400) {
      return std::unexpected(std::string("retention period overflowed"));
    }
    const std::uint64_t seconds = retention_days * 86400;
    const auto rule = meeting::AudioRetentionRule::delete_after(seconds);
    const std::string policy = meeting::retention_policy_sha256(rule);
    // The executable's digest goes into the receipt and is returned to the caller.
    auto build_digest = sha256_file(executable);
    if (!build_digest) return std::unexpected(build_digest.error().message());

    CaptureAttemptReceipt receipt;
    receipt.meeting_id = std::string(meeting_id);
    receipt.attempt_id = std::string(attempt_id);
    receipt.created_at_epoch_seconds = created;
    receipt.application_build_sha256 = *build_digest;
    receipt.operator_attestation = attestation;
    receipt.retention_policy_sha256 = policy;
    auto bytes = receipt.bytes();
    if (!bytes) return std::unexpected(bytes.error());
    // The receipt is written before the record because `artifact_ref` below hashes this file for
    // the record's reference.
    if (auto wrote = storage::durable_create_new(staged / meeting::kAttemptPath, *bytes); !wrote) {
      return std::unexpected(storage::display(wrote.error()));
    }
    // The deletion deadline is `created + seconds`; with `created` = 1000 and 30 days it is
    // 2,593,000, and a sum past the 64-bit maximum is refused.
    if (created > std::numeric_limits<std::uint64_t>::max() - seconds) {
      return std::unexpected(std::string("retention deadline overflowed"));
    }

    auto attempt_ref = meeting::artifact_ref(staged, meeting::kAttemptPath);
    if (!attempt_ref) return std::unexpected(text_of(attempt_ref.error()));
    meeting::MeetingRecord record;
    record.meeting_id = std::string(meeting_id);
    // The first record starts as RecoveredInterrupted with NeverCreated audio;
    // `commit_captured_meeting` accepts only Incomplete, so this state cannot be committed as it
    // stands.
    record.lifecycle = meeting::MeetingLifecycle::RecoveredInterrupted;
    record.retention.rule = rule;
    record.retention.policy_sha256 = policy;
    record.retention.next_deletion_at_epoch_seconds = created + seconds;
    record.retention.state = meeting::AudioState::NeverCreated;
    record.artifacts.attempt = *attempt_ref;
    // Validated against the id before writing, so an invalid record never reaches disk.
    if (auto valid = record.validate(std::string(meeting_id)); !valid) return std::unexpected(text_of(valid.error()));
    auto text = meeting::canonical_text(record);
    if (!text) return std::unexpected(text_of(text.error()));
    if (auto wrote = storage::durable_create_new(staged / meeting::kMeetingFileName, *text); !wrote) {
      return std::unexpected(storage::display(wrote.error()));
    }
    // Syncs the capture directory, then the stage itself, so both files' entries are durable
    // before the rename makes them visible.
    for (const auto& flushed : {staged / "capture", staged}) {
      if (auto synced = storage::sync_directory(flushed); !synced) {
        return std::unexpected(storage::display(synced.error()));
      }
    }
    if (auto published = session_core::staging::publish(staged, meeting_dir); !published) {
      return std::unexpected(storage::display(published.error()));
    }
    // Both the success and the failure path discard the staging parent once the stage has been
    // handled.
    session_core::staging::discard_staging_parent(*staging_parent);
    return AttemptContext{meeting_dir, *build_digest};
  };
  auto result = build();
  if (!result) {
    (void)session_core::staging::remove_tree(staged);
    session_core::staging::discard_staging_parent(*staging_parent);
  }
  return result;
}

std::expected<CaptureAttemptReceipt, std::string> load_attempt_receipt(const std::filesystem::path& meeting_dir,
                                                                       const meeting::MeetingRecord& record) {
  const std::string changed = "capture attempt no longer matches its meeting record";
  const std::string invalid(kAttemptInvalidText);
  // A receipt stored under any other path counts as changed, not invalid.
  if (record.artifacts.attempt.relative_path != meeting::kAttemptPath) return std::unexpected(changed);
  auto read = meeting::read_verified_artifact(meeting_dir, record.artifacts.attempt, kAttemptReceiptCap);
  if (!read) {
    // ArtifactChanged becomes the changed text; every other read failure becomes the invalid text.
    return std::unexpected(read.error().kind == meeting::MeetingError::ArtifactChanged ? changed : invalid);
  }
  // A read that succeeded but exceeds the cap is still invalid.
  if (read->over_cap(kAttemptReceiptCap)) return std::unexpected(invalid);
  auto receipt = parse_attempt_receipt(read->bytes);
  if (!receipt) return std::unexpected(invalid);
  // A receipt from another meeting or retention policy fails with the check's own text.
  if (auto ok = check_attempt_receipt(*receipt, record.meeting_id, record.retention.policy_sha256); !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(*receipt);
}

std::expected<void, std::string> write_ownership_receipt(const std::filesystem::path& meeting_dir,
                                                         const supervision::OwnershipReceipt& receipt) {
  // An invalid receipt is never written; the file always goes to the fixed ownership path in the
  // meeting directory.
  if (!receipt.validate()) return std::unexpected(std::string(supervision::kReceiptInvalidText));
  auto wrote = supervision::write_ownership_receipt(meeting_dir / meeting::kOwnershipPath, receipt);
  if (!wrote) return std::unexpected(storage::display(wrote.error()));
  return {};
}

std::expected<meeting::ArtifactRef, std::string> verified_artifact(const std::filesystem::path& meeting_dir,
                                                                   std::string_view relative,
                                                                   std::string_view expected) {
  // Hashes the file as it is now and accepts it only when that digest equals `expected`.
  auto reference = meeting::artifact_ref(meeting_dir, relative);
  if (!reference) return std::unexpected(text_of(reference.error()));
  if (reference->sha256 != expected) return std::unexpected(std::string(kDigestMismatchText));
  return std::move(*reference);
}

namespace {

// A recorded leg checked as `verified_artifact` checks it, through the check
// that can remember what it hashed.
std::expected<meeting::ArtifactRef, std::string> verified_leg(const std::filesystem::path& meeting_dir,
                                                              std::string_view relative, std::string_view expected) {
  // The reference carries the expected digest, and `verify_audio_ref` checks the leg against it;
  // ArtifactChanged maps to the same mismatch text `verified_artifact` gives.
  meeting::ArtifactRef reference{std::string(relative), std::string(expected)};
  auto checked = meeting::verify_audio_ref(meeting_dir, reference);
  if (!checked) {
    if (checked.error().kind == meeting::MeetingError::ArtifactChanged) {
      return std::unexpected(std::string(kDigestMismatchText));
    }
    return std::unexpected(text_of(checked.error()));
  }
  return reference;
}

}  // namespace

std::expected<void, std::string> commit_captured_meeting(const std::filesystem::path& meeting_dir,
                                                         const DigestMap& digests,
                                                         const std::optional<std::filesystem::path>& remember_in) {
  auto digest_of = [&](std::string_view name) -> std::string {
    auto it = digests.find(std::string(name));
    return it == digests.end() ? std::string() : it->second;
  };
  // The session file is verified first, outside any verification scope.
  auto session = verified_artifact(meeting_dir, meeting::kCaptureSessionPath, digest_of(kCaptureSessionDigest));
  if (!session) return std::unexpected(session.error());
  std::optional<session_core::audio_verification::VerificationScope> remembered;
  // The scope exists only when `remember_in` is given and is closed right after both legs are
  // checked, before the record is loaded and rewritten.
  if (remember_in) {
    remembered.emplace(*remember_in, session_core::audio_verification::ScopeKeeps::AlsoTheRest,
                       session_core::audio_verification::ScopeProves::Never);
  }
  auto mic = verified_leg(meeting_dir, meeting::kMicrophoneFinalPath, digest_of(kCaptureMicDigest));
  if (!mic) return std::unexpected(mic.error());
  auto system = verified_leg(meeting_dir, meeting::kSystemFinalPath, digest_of(kCaptureSystemDigest));
  if (!system) return std::unexpected(system.error());
  remembered.reset();
  auto record = meeting::load_meeting(meeting_dir);
  if (!record) return std::unexpected(text_of(record.error()));
  // All three files are verified before the record is checked; only an Incomplete record that
  // already names an ownership receipt may become Captured.
  if (record->lifecycle != meeting::MeetingLifecycle::Incomplete || !record->artifacts.ownership) {
    return std::unexpected(std::string(kNotAwaitingCaptureText));
  }
  // Lifecycle, audio state and the three verified references change together in one
  // `write_meeting`.
  record->lifecycle = meeting::MeetingLifecycle::Captured;
  record->retention.state = meeting::AudioState::Retained;
  record->artifacts.capture_session = std::move(*session);
  record->artifacts.microphone_audio = std::move(*mic);
  record->artifacts.system_audio = std::move(*system);
  if (auto wrote = meeting::write_meeting(meeting_dir, *record); !wrote) return std::unexpected(text_of(wrote.error()));
  return {};
}

// Valid only when the map has exactly the expected names and every digest is 64 lowercase hex
// characters. For example, expected {a,b} rejects {a,b,c} on size and {a,x} on the missing b; the
// accepted map is returned as a copy.
std::expected<DigestMap, std::string> exact_digests(const DigestMap& digests,
                                                    std::initializer_list<std::string_view> expected) {
  bool valid = digests.size() == expected.size();
  for (auto name : expected) valid = valid && digests.contains(std::string(name));
  for (const auto& [name, digest] : digests) valid = valid && session_core::digest::is_lower_hex64(digest);
  if (!valid) return std::unexpected(std::string(kDigestSetInvalidText));
  return digests;
}

// Needs at least one whole sample at 16000 per second before rounding: 62,500 ns passes, while
// 62,499 ns gives 0.999984 and is refused even if `duration_samples` rounds it to 1.
std::expected<std::uint64_t, std::string> elapsed_samples(MonotonicDuration duration) {
  auto samples = duration_samples(duration);
  // Below one sample (before rounding) is no recording at all.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  if (!samples || static_cast<double>(nanos) * 16000.0 / 1'000'000'000.0 < 1.0) {
    return std::unexpected(std::string(kElapsedOutOfRangeText));
  }
  return *samples;
}

std::expected<supervision::ProcessIdentity, std::string> inspect_process(pid_t pid,
                                                                       const std::filesystem::path& storage_root) {
  // Non-positive ids are refused before inspection, so the cast to 32 bits only sees positive
  // values.
  if (pid <= 0) return std::unexpected(std::string("owned process is absent"));
  // The start time counts from this boot's pinned boot time, as recovery's does.
  auto observed = supervision::SystemProcessInspector(storage_root / supervision::kBootClockFileName)
                      .inspect(static_cast<std::uint32_t>(pid));
  if (!observed) return std::unexpected(storage::display(observed.error()));
  // Only a live process yields an identity; an absent process and an unavailable observation fail
  // with different texts, and the inspector's own errors arrive as storage display text.
  switch (observed->kind) {
    case supervision::ProcessObservation::Live:
      return *observed->identity;
    case supervision::ProcessObservation::Absent:
      return std::unexpected(std::string("owned process is absent"));
    case supervision::ProcessObservation::Unavailable:
      break;
  }
  return std::unexpected(std::string("owned process identity is unavailable"));
}

}  // namespace desktop
