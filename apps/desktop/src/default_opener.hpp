// Showing a file or a folder in the user's default application.
//
// The only opener of the product is `/usr/bin/xdg-open`, started by its
// absolute path through the spawn module: no shell, no PATH lookup, standard
// input from /dev/null, and nothing of ours but descriptors 1 and 2 reaching
// it. xdg-open may run a viewer in the foreground and so not exit for as long
// as the file is shown; it is therefore waited on for a bounded time only, and
// a child still running by then is taken to have opened its viewer: the open
// counts as done and the child is reaped by a background thread.
//
// Callers run every check first and hold no library lock while opening: the
// wait may last the whole bound.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace desktop {

inline constexpr std::string_view kDefaultOpenerProgram = "/usr/bin/xdg-open";
inline constexpr std::chrono::milliseconds kDefaultOpenerBound{5000};

class Opener {
 public:
  virtual ~Opener() = default;
  // Shows `path` (absolute) in its default application. False when the
  // opener could not be started, refused the path, or exited unsuccessfully
  // within the bound; true when it exited successfully or was still running.
  virtual bool open(const std::filesystem::path& path) = 0;
};

// The product's opener: `/usr/bin/xdg-open <path>`, waited on for at most
// kDefaultOpenerBound.
class XdgOpener final : public Opener {
 public:
  bool open(const std::filesystem::path& path) override;
};

// What XdgOpener does, with the program and the bound as arguments (the
// product passes only the constants above). `target` must be absolute, so
// the one argument the program gets never reads as an option.
bool open_with_program(const std::filesystem::path& program, const std::filesystem::path& target,
                       std::chrono::milliseconds bound);

}  // namespace desktop
