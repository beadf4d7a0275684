// Named threads and the process-wide panic hook.
//
// Linux keeps at most 15 bytes of a thread's name; the full name is kept in a
// thread-local for diagnostics. An exception escaping a thread started here is
// caught at the thread's top and handed to the panic hook (the desktop
// application installs one that writes a private "panic" diagnostic).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace session_core::thread {

using PanicHook = std::function<void(std::string_view thread_name, std::string_view message)>;

// Replaces the hook; the default writes one line to standard error.
void set_panic_hook(PanicHook hook);
// Runs the hook for the current thread (used by other thread tops, e.g. the
// task runtime).
void report_panic(std::string_view message);

// Names the calling thread (kernel name cut to 15 bytes; full name kept).
void set_current_name(std::string_view name);
// The full name given to set_current_name, or "" when none was.
std::string current_name();

// Starts a thread under `name` that runs `body`, with the panic hook at its top.
std::thread spawn_named(std::string name, std::function<void()> body);

// Runs `body`; an escaping exception goes to the panic hook and false is returned.
bool run_guarded(const std::function<void()>& body);

}  // namespace session_core::thread
