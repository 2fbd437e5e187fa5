// The facade's process-wide state: the installed logger and the level below which records stop at once.
#include "logging/log.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "common/process_stamp.hpp"
#include "logging/logger.hpp"

namespace tryx::logging {

namespace {

// Lowest level let through; above every level ("off") until a logger is installed.
constexpr int kOff = static_cast<int>(Level::error) + 1;
std::atomic<int> g_min_level{kOff};
std::atomic<Logger*> g_logger{nullptr};

// The installed logger, owned here and never destroyed: threads of other libraries may still log while the
// process runs its exit handlers, so the logger and its open files live until the process is gone.
std::mutex g_handle_mutex;
Logger* g_handle = nullptr;

// The logger whose outputs the fork handler holds across the fork under way.
Logger* held_for_fork = nullptr;

// Around a fork, the install lock and the installed logger's outputs are held, so that a forked copy finds a logger
// whole and free: a thread of the parent's may be writing a record at the fork, and would never finish it there.
void hold_for_fork() noexcept {
  g_handle_mutex.lock();
  held_for_fork = g_handle;
  if (held_for_fork != nullptr) held_for_fork->lock_outputs();
}

void let_go_after_fork() noexcept {
  if (held_for_fork != nullptr) held_for_fork->unlock_outputs();
  g_handle_mutex.unlock();
}

constexpr ForkRenewal kRenewal{.before = &hold_for_fork, .in_parent = &let_go_after_fork, .in_copy = &let_go_after_fork};

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<int>(level) < g_min_level.load(std::memory_order_relaxed)) return false;
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->accepts(level, target);
}

void write(Level level, std::string_view target, const char* file, int line, std::string_view message) noexcept {
  if (static_cast<int>(level) < g_min_level.load(std::memory_order_relaxed)) return;
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->write(level, target, file, line, message);
}

bool install_logger(std::unique_ptr<Logger> logger) {
  // Installed before the install lock is first taken, so that a fork never finds it held without its step.
  renew_after_fork(ForkStep::log_outputs, kRenewal);
  std::lock_guard lock(g_handle_mutex);
  if (g_handle != nullptr) return false;
  const LevelFilter most_detailed = logger->spec().most_detailed();
  g_handle = logger.release();
  g_logger.store(g_handle, std::memory_order_release);
  g_min_level.store(most_detailed ? static_cast<int>(*most_detailed) : kOff, std::memory_order_relaxed);
  install_log_hook({&enabled, &write});
  return true;
}

bool logger_installed() noexcept { return g_logger.load(std::memory_order_acquire) != nullptr; }

namespace testing {

std::unique_ptr<Logger> uninstall_logger() {
  std::lock_guard lock(g_handle_mutex);
  g_min_level.store(kOff, std::memory_order_relaxed);
  g_logger.store(nullptr, std::memory_order_release);
  return std::unique_ptr<Logger>(std::exchange(g_handle, nullptr));
}

}  // namespace testing

}  // namespace tryx::logging
