#include "panic.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>


namespace desktop {
namespace {

// Set once; read by the hook without a lock (the pointer is published with
// release/acquire so the path is complete before anyone sees it).
std::atomic<const std::filesystem::path*> g_panic_dir{nullptr};
std::mutex g_panic_dir_set;

// The site of the exception being handled, when it is one of ours. The hook
// runs inside the catch block of the thread top, so the exception is current.
std::optional<PanicSite> current_panic_site() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return std::nullopt;
  try {
    std::rethrow_exception(current);
  } catch (const Panic& p) {
    return PanicSite{p.where().file_name(), p.where().line(), p.where().column()};
  } catch (...) {
  }
  return std::nullopt;
}

// First `count` UTF-8 characters of `text` (continuation bytes do not count).
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

}  // namespace

void panic(std::string message, std::source_location where) {
  throw Panic(std::move(message), where);
}

bool set_panic_diagnostics_directory(std::filesystem::path dir) {
  std::lock_guard lock(g_panic_dir_set);
  if (g_panic_dir.load(std::memory_order_acquire) != nullptr) return false;
  // Never freed: the hook may read it from any thread until the process ends.
  g_panic_dir.store(new std::filesystem::path(std::move(dir)), std::memory_order_release);
  return true;
}

const std::filesystem::path* panic_diagnostics_directory() {
  return g_panic_dir.load(std::memory_order_acquire);
}

std::string panic_detail(std::string_view thread_name, const PanicSite& site) {
  std::string_view name = first_chars(thread_name, 64);
  if (name.empty()) name = "unnamed";
  std::string_view file = site.file;
  const auto cut = file.find_last_of("/\\");
  if (cut != std::string_view::npos) file = file.substr(cut + 1);
  std::string detail = "thread ";
  detail.append(name);
  detail.append(" at ");
  detail.append(file);
  detail.append(" line ");
  detail.append(std::to_string(site.line));
  detail.append(" column ");
  detail.append(std::to_string(site.column));
  return detail;
}

void install_panic_diagnostics(DiagnosticWriter writer, session_core::thread::PanicHook previous) {
  session_core::thread::set_panic_hook(
      [previous = std::move(previous), writer = std::move(writer)](std::string_view name,
                                                                   std::string_view message) {
        if (previous) {
          previous(name, message);
        } else {
          std::fprintf(stderr, "thread '%.*s' panicked: %.*s\n", static_cast<int>(name.size()),
                       name.data(), static_cast<int>(message.size()), message.data());
        }
        const std::filesystem::path* dir = panic_diagnostics_directory();
        if (dir == nullptr || !writer) return;
        const PanicSite site = current_panic_site().value_or(PanicSite{"unknown", 0, 0});
        writer(*dir, "panic", panic_detail(session_core::thread::current_name(), site));
      });
}

}  // namespace desktop
