// Fixtures shared by the deletion, Trash and retention-pass tests: a storage
// root with real meeting directories, and a library organisation kept in
// plain files (so it survives the crash tests' forked children).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "library_organization_port.hpp"
#include "meeting_coordination.hpp"
#include "meeting_fixture.hpp"
#include "storage.hpp"

namespace deletion_test {

using namespace meeting_test;
using session_core::library_organization::MeetingOrganization;

// One file per meeting under <dir>: "title\nfolder" with "-" for none.
class FileOrganization : public session_core::library_organization::LibraryOrganizationPort {
 public:
  // Creates the organisation directory with owner-only permissions; the mkdir result is not
  // checked, so a directory that already exists is accepted.
  explicit FileOrganization(fs::path dir) : dir_(std::move(dir)) { ::mkdir(dir_.c_str(), 0700); }

  void set(const std::string& id, const MeetingOrganization& row) {
    // Stores two lines, title then folder id, with "-" for an absent value: a title "Board" with
    // no folder becomes "Board\n-". A title that is literally "-" therefore reads back as none.
    write_file(dir_ / id, (row.title ? *row.title : "-") + "\n" + (row.folder_id ? *row.folder_id : "-"));
  }
  std::optional<MeetingOrganization> row(const std::string& id) const {
    std::error_code ec;
    // A missing file, or an error while checking for it, means the meeting has no row.
    if (!fs::exists(dir_ / id, ec)) return std::nullopt;
    const std::string text = read_file(dir_ / id);
    const auto nl = text.find('\n');
    auto part = [](std::string s) { return s == "-" ? std::nullopt : std::optional<std::string>(s); };
    return MeetingOrganization{part(text.substr(0, nl)), part(text.substr(nl + 1))};
  }

  // Test switches: unreadable hides every row from meeting_row, and the two fail flags make the
  // matching call report failure without touching any file.
  bool unreadable = false;
  bool fail_forget = false;
  bool fail_reinstate = false;
  // Counts every forget_meeting call, including the ones that fail.
  int forgets = 0;

  std::optional<MeetingOrganization> meeting_row(const session_core::storage::StorageRoot&,
                                                 std::string_view meeting_id) override {
    if (unreadable) return std::nullopt;
    return row(std::string(meeting_id));
  }
  // Returns true only when fail_forget is set; otherwise it deletes the meeting's file and returns
  // false.
  bool forget_meeting(const session_core::storage::StorageRoot&, std::string_view meeting_id) override {
    ++forgets;
    if (fail_forget) return true;
    std::error_code ec;
    // Uses the error_code overload, so forgetting a meeting with no file still returns false.
    fs::remove(dir_ / std::string(meeting_id), ec);
    return false;
  }
  bool reinstate_meeting_organization(const session_core::storage::StorageRoot&, std::string_view meeting_id,
                                      const std::optional<std::string>& title,
                                      const std::optional<std::string>& folder_id) override {
    // An injected failure leaves any existing row file unchanged.
    if (fail_reinstate) return true;
    set(std::string(meeting_id), MeetingOrganization{title, folder_id});
    return false;
  }

 private:
  fs::path dir_;
};

// A storage root with meetings/ and an organisation beside it.
struct Library {
  TempRoot temp;
  // Members initialise in declaration order, so temp exists before root and organization are built
  // from its path.
  session_core::storage::StorageRoot root = session_core::storage::StorageRoot::from_canonical(temp.path());
  session_core::meeting_coordination::MeetingStorageCoordination coordination;
  FileOrganization organization{temp.path() / "org-fake"};
};

// A captured meeting with a transcript (and optionally notes), lifecycle
// "transcript-ready" (or "ready" with a note), written to disk.
class TranscribedMeeting {
 public:
  // Writes the transcript under a name built from its sha, plus extra_files one-byte files that
  // the record never references, then writes meeting.json once at the end with the final
  // lifecycle.
  TranscribedMeeting(const TempRoot& root, const std::string& id, bool with_note = false, int extra_files = 0)
      : m_(root, id) {
    m_.capture();
    make_dir(m_.dir() / "transcript");
    transcript_ = R"({"schema":"transcript/1","id":")" + id + "\"}";
    const std::string tname = "transcript/" + sha(transcript_) + ".json";
    write_file(m_.dir() / tname, transcript_);
    for (int i = 0; i < extra_files; ++i) write_file(m_.dir() / ("transcript/extra-" + std::to_string(i)), "x");
    auto& r = m_.record();
    r.lifecycle = meeting::MeetingLifecycle::TranscriptReady;
    r.artifacts.current_transcript = ArtifactRef{tname, sha(transcript_)};
    if (with_note) {
      make_dir(m_.dir() / "notes");
      // The notes/old revision is not referenced by the record, so deletion must remove
      // unreferenced files under notes/ as well.
      make_dir(m_.dir() / "notes/old");
      const std::string json_bytes = R"({"note":1})";
      const std::string md = "# Notes\n";
      const std::string jname = "notes/" + sha(json_bytes) + ".json";
      const std::string mname = "notes/" + sha(md) + ".md";
      write_file(m_.dir() / jname, json_bytes);
      write_file(m_.dir() / mname, md);
      write_file(m_.dir() / "notes/old/revision.md", "old");
      r.lifecycle = meeting::MeetingLifecycle::Ready;
      // The note reference carries the transcript's sha, tying this note to the transcript written
      // above.
      r.artifacts.current_note = meeting::NoteRevisionRef{ArtifactRef{jname, sha(json_bytes)},
                                                          ArtifactRef{mname, sha(md)}, sha(transcript_)};
    }
    write();
  }
  void write() {
    auto ok = meeting::write_meeting(m_.dir(), m_.record());
    // ASSERT_TRUE only returns from write(), so the constructor goes on after a failed write.
    ASSERT_TRUE(ok) << meeting::display(ok.error());
  }
  FixtureMeeting& m() { return m_; }
  const fs::path& dir() const { return m_.dir(); }
  const std::string& id() const { return m_.id(); }

 private:
  FixtureMeeting m_;
  std::string transcript_;
};

// Every regular file below `dir` with its bytes, by relative path.
inline std::map<std::string, std::string> snapshot_tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code overloads mean a missing or unreadable directory yields an empty map rather
  // than an exception.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Keys use '/' separators, such as "transcript/extra-0", which lets callers filter them by
    // prefix.
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).generic_string()] = read_file(it->path());
  }
  return out;
}

inline bool present(const fs::path& p) {
  struct stat st {};
  // lstat does not follow symlinks, so a dangling link still counts as present, whereas fs::exists
  // would report it absent.
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace deletion_test
