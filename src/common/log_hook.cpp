// The installed log hook: two function pointers published together, read without a lock.
#include "common/log_hook.hpp"

#include <atomic>

namespace tryx {

namespace {

// Both pointers come from the same static functions of the logging layer, so one atomic pointer to a
// static copy is enough; a second install replaces it with the same pair.
LogHook g_installed{};
std::atomic<const LogHook*> g_hook{nullptr};

}  // namespace

void install_log_hook(LogHook hook) noexcept {
  static std::atomic_flag once = ATOMIC_FLAG_INIT;
  if (once.test_and_set()) return;
  g_installed = hook;
  g_hook.store(&g_installed, std::memory_order_release);
}

bool hooked_log_enabled(LogLevel level, std::string_view target) noexcept {
  const LogHook* hook = g_hook.load(std::memory_order_acquire);
  return hook != nullptr && hook->enabled(level, target);
}

void hooked_log_write(LogLevel level, std::string_view target, const char* file, int line,
                      std::string_view message) noexcept {
  if (const LogHook* hook = g_hook.load(std::memory_order_acquire)) hook->write(level, target, file, line, message);
}

}  // namespace tryx
