/*
 * Keeps a mutex-guarded process-wide panic hook and a per-thread name. spawn_named sets the name
 * inside the new thread, then runs the body under run_guarded. run_guarded's catch handlers pass
 * the exception text to report_panic, which calls the installed hook, or the standard-error
 * default when no hook is set or the hook throws.
 */
#include "thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <mutex>

namespace session_core::thread {
namespace {

std::mutex g_hook_mutex;
PanicHook g_hook;
thread_local std::string t_name;

void default_hook(std::string_view name, std::string_view message) {
  std::fprintf(stderr, "thread '%.*s' panicked: %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void report_panic(std::string_view message) {
  PanicHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    // The hook is copied under the lock and called after the lock is released, so a hook that
    // calls set_panic_hook does not block on the non-recursive mutex.
    hook = g_hook;
  }
  const std::string name = t_name.empty() ? std::string("<unnamed>") : t_name;
  try {
    if (hook) {
      hook(name, message);
    } else {
      default_hook(name, message);
    }
  } catch (...) {
    default_hook(name, message);  // a failing hook must not take the thread down twice
  }
}

void set_current_name(std::string_view name) {
  t_name = std::string(name);
  // The kernel copy is cut to 15 bytes because pthread_setname_np on Linux refuses longer names. A
  // 20-byte name keeps its first 15 bytes there, while t_name keeps all 20.
  std::string kernel_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), kernel_name.c_str());
}

std::string current_name() { return t_name; }

bool run_guarded(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& ex) {
    report_panic(ex.what());
  } catch (...) {
    report_panic("unknown exception");
  }
  return false;
}

std::thread spawn_named(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() {
    set_current_name(name);
    run_guarded(body);
  });
}

}  // namespace session_core::thread
