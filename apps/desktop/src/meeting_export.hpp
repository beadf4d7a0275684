// Exporting one saved meeting as ordinary files the user owns: a folder
// `export` inside the meeting directory holding plain text and Markdown
// files, the meeting's receipts, a README, and a ZIP archive of the same
// files beside them.
//
// Whatever cannot be exported truthfully is left out and named in one
// sentence, in README.txt and in the reply. Nothing of the export is
// recorded anywhere: the next export replaces the whole folder.
//
// The archive is deterministic: fixed entry order, fixed DOS time and date,
// fixed Unix modes, DEFLATE at level 6, so two exports of an unchanged meeting
// are the same bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_handlers.hpp"
#include "meeting.hpp"
#include "transcript_document.hpp"

namespace desktop::meeting_export {

// One cited passage of a claim: the exact retained words and their turn.
struct ExportClaimLocator {
  std::string text;
  std::uint32_t source_turn_index = 0;
};

// One claim of the saved note, in note order.
struct ExportClaim {
  std::string text;
  std::vector<ExportClaimLocator> locators;
  std::string claim_type;  // summary, decision, action, proposal, question, point
  std::uint64_t ordinal = 0;
};

// What the library reader hands the export.
struct ExportInput {
  std::filesystem::path root;
  std::string meeting_id;
  std::optional<std::string> title;  // user title, else derived title
  std::uint64_t created_at_epoch_seconds = 0;
  std::vector<ExportClaim> claims;  // empty unless the meeting is "ready"
  bool claims_unavailable = false;
};

struct ExportOutcome {
  std::vector<std::string> withheld;
  std::string meeting_id;
  std::filesystem::path folder;  // for the reveal, after every lock is released
};

// One file of the export, by its name in the folder and the archive.
struct ExportFile {
  std::string name;
  std::string bytes;
};

// Builds the export and replaces the meeting's export folder with it; the
// sentence for the user when the export cannot be made.
std::expected<ExportOutcome, std::string> export_meeting(const ExportInput& input);

// Adds the receipt `reference` under `name` when it still verifies and reads,
// otherwise withholds "<name> was not included: it failed verification.".
void export_receipt(const std::filesystem::path& meeting_dir, const session_core::meeting::ArtifactRef& reference,
                    std::string_view name, std::vector<ExportFile>& files, std::vector<std::string>& withheld);

// " [T3] [T7]" for locators on turns 3 and 7; empty without locators.
std::string footnote_markers(const std::vector<ExportClaimLocator>& locators);

// The archive's file name: a slug of the title, else "meeting-YYYY-MM-DD.zip"
// from the UTC date of creation.
std::string archive_name(const std::optional<std::string>& title, std::uint64_t created_at_epoch_seconds);

std::string transcript_markdown(const std::vector<TranscriptTurn>& turns);
std::string note_markdown(const std::vector<ExportClaim>& claims);
std::string readme_text(const std::vector<std::string>& withheld);

// The ZIP archive of `files`, in their order, built in memory; none when the
// archive writer fails.
std::optional<std::string> build_archive(const std::vector<ExportFile>& files);

}  // namespace desktop::meeting_export

namespace desktop {

// `library_export_meeting`: spends an export token, exports the meeting of a
// transcript-file handle, then shows the folder once every library lock is
// released.
HandlerResult library_export_meeting_command(const Injected& in, const HandleLockTokenArgs& args);

}  // namespace desktop
