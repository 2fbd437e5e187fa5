// The logging set-up of the process: level from environment and configuration, rotating files, console copy.
#pragma once

#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace tryx::config {

// The level word: RUST_LOG, else RYX_LOG (each when set and valid UTF-8), else the configuration's
// logging.level string, else "error"; a text that is not exactly a level word gives "info".
logging::Level resolve_log_level();

// Installs the process's logger once: files under ~/.ryx/log (owner-only), a copy on standard output. Never
// fails loudly: an unknown home or an uncreatable directory leave logging off silently; a failed build or a
// second call report "logging: failed to init logger: ..." on standard error and change nothing.
void init_tracing();

// Emits "[TEST] <message>" at info level with the target "logging" (which the log filter drops).
void log_test_message(std::string_view message);

}  // namespace tryx::config
