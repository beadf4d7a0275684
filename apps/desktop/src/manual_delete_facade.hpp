// The destructive operations of the retention core as the deletion and Trash
// commands use them: each adapter holds the app-data writer lock's slot while
// the operation runs and reduces its answer to an outcome index, so no error
// text of the core ever reaches the pages.
#pragma once

#include <cstdint>
#include <string_view>

#include "app_state.hpp"

namespace desktop::manual_delete_facade {

// Success or failure, and an outcome index (the tables of each adapter).
struct FacadeAnswer {
  bool success = false;
  std::uint8_t index = 0;
  friend bool operator==(const FacadeAnswer&, const FacadeAnswer&) = default;
};

// Success: 0 deferred (the meeting is active), 1 moved, 2 an interrupted move
// finished, 3 already in Trash. Failure: 0 not confirmed, 1 no writer lock,
// 2 unfinished transcription work or product operation, 3 no such meeting,
// 4 anything else.
struct MeetingTrashFacade {
  static FacadeAnswer trash_meeting(const StorageCoordinationSlot& slot, std::string_view meeting_id, bool confirmed,
                                    std::uint64_t now_epoch_seconds);
};

// Success: 0 restored, 1 an interrupted restore finished. Failure: 0 no
// writer lock, 1 no such Trash entry, 2 the restore destination is taken,
// 3 being purged, 4 already purged, 5 anything else (a move still running
// included), 6 the library already holds as many meetings as it can list.
struct MeetingRestoreFacade {
  static FacadeAnswer restore_meeting(const StorageCoordinationSlot& slot, std::string_view meeting_id,
                                      std::uint64_t now_epoch_seconds);
};

// Success: 0 deferred, 1 removed, 2 an interrupted removal finished, 3 already
// removed. Failure: 0 not confirmed, 1 no writer lock, 2 an unfinished product
// operation, 3 no admitted transcript, 4 no such meeting, 5 anything else.
struct TranscriptDeletionFacade {
  static FacadeAnswer delete_transcript(const StorageCoordinationSlot& slot, std::string_view meeting_id,
                                        bool confirmed);
};

// Success: 0 deferred, 1 released, 2 an interrupted release finished, 3 already
// released. Failure: 0 not confirmed, 1 no writer lock, 2 an unfinished
// product operation, 3 anything else.
struct ManualAudioDeletionFacade {
  static FacadeAnswer delete_audio(const StorageCoordinationSlot& slot, std::string_view meeting_id, bool confirmed);
};

}  // namespace desktop::manual_delete_facade
