// The pages' deletion commands: releasing a meeting's recording now, deleting
// its transcript and generated notes, moving the whole meeting to the Trash,
// and bringing a meeting back from the Trash.
//
// Each deletion spends a deletion handle of the pages' latest note view and
// every other handle of that view, and drops the library reader whatever it
// decides, so the pages reopen the meeting through fresh handles. The
// destructive work is the retention core's (manual_delete_facade.hpp); every
// outcome is an ordinary reply with a fixed sentence.
#pragma once

#include "command_handlers.hpp"

namespace desktop {

HandlerResult preview_delete_meeting_audio_command(const Injected& in, const HandleArgs& args);
HandlerResult preview_delete_meeting_transcript_command(const Injected& in, const HandleConfirmedArgs& args);
HandlerResult preview_delete_meeting_command(const Injected& in, const HandleConfirmedArgs& args);
HandlerResult restore_meeting_from_trash_command(const Injected& in, const TrashMeetingArgs& args);

// Attaches the deletion, Trash-restore and retained-audio playback commands.
void wire_deletion_and_playback_commands(CommandHandlers& h);

}  // namespace desktop
