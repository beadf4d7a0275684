// The shell's side of a page call, shared by every transport: the permission
// check against the calling window's grants, the shell's own operations
// (event subscription, window dragging) and the command dispatcher.
#pragma once

#include "app_handle.hpp"
#include "command_handlers.hpp"
#include "dispatcher.hpp"

namespace desktop {

class Shell {
 public:
  Shell(AppHandle& app, CommandHandlers handlers) : app_(app), handlers_(std::move(handlers)) {}

  // Answers one page call; call on the main thread. `page_is_embedded` is the
  // transport's finding that the calling page is one of the embedded pages.
  // A refused call rejects with "Command <name> not allowed by ACL" and never
  // reaches the dispatcher.
  void invoke(Call call, bool page_is_embedded);

  AppHandle& app() const { return app_; }
  const CommandHandlers& handlers() const { return handlers_; }

 private:
  AppHandle& app_;
  CommandHandlers handlers_;
};

}  // namespace desktop
