// Fatal program faults ("panics") of the desktop layer and the panic hook that
// records them as private "panic" diagnostics.
//
// A panic is a `Panic` exception thrown by `panic()`. It unwinds to the top of
// the thread (or of the command, for the dispatcher), poisoning every role
// mutex it passes, and the top runs the process panic hook
// (session_core::thread::report_panic). The hook installed here calls the
// previous hook first and then writes the diagnostic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "thread.hpp"

namespace desktop {

// The exception that carries a panic and where it was raised.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::source_location where)
      : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Writes one private diagnostic into a diagnostics directory; failures are the
// writer's own concern (a diagnostic that cannot be written is lost).
using DiagnosticWriter = std::function<void(const std::filesystem::path& diagnostics_dir,
                                            std::string_view code, std::string_view detail)>;

// The process-wide, set-once diagnostics directory the panic hook writes into.
// The first start-up that fixes a storage context fills it; later calls return
// false and change nothing.
bool set_panic_diagnostics_directory(std::filesystem::path dir);
// Empty until set.
const std::filesystem::path* panic_diagnostics_directory();

// Where a panic happened, as the hook reports it.
struct PanicSite {
  std::string file;  // full path as the compiler recorded it
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// "thread <name> at <file name> line <line> column <column>": the name cut to
// 64 characters ("unnamed" when empty), the file cut to its last path component.
std::string panic_detail(std::string_view thread_name, const PanicSite& site);

// Installs the panic hook around `previous` (the hook in force until now; an
// empty one stands for the base's standard-error line): the previous hook runs
// first; then, once the diagnostics directory is set, `writer` records code
// "panic" with the detail above. The panic message itself is never recorded
// (it may carry user data). Call once at process entry, before any thread starts.
void install_panic_diagnostics(DiagnosticWriter writer,
                               session_core::thread::PanicHook previous = {});

}  // namespace desktop
