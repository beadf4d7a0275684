// The Trash as the pages list it: the meetings whose Trash entry is
// "trashed", newest deletion first, each with the label the pages show and
// the time from which the retention executor purges it.
#pragma once

#include <string>
#include <string_view>

#include "command_handlers.hpp"

namespace desktop {

// "Meeting · " followed by the first eight Unicode scalar values of the id:
// the label of a Trash entry that kept no title.
std::string untitled_trash_label(std::string_view meeting_id);

// Command `preview_list_trash` (synchronous, window `main`): {"state": "ok",
// "entries": [...]}, or "unavailable" with no entries when there is no
// storage root yet or the Trash cannot be listed. Never refuses. Takes no
// command lock and reads no library view.
HandlerResult preview_list_trash_command(const Injected& injected, const NoArgs& args);

}  // namespace desktop
