// Child process for the logging set-up tests: init_tracing (twice with "twice"), then one record per target and level.
#include <cstring>

#include "config/tracing.hpp"
#include "logging/log.hpp"

int main(int argc, char** argv) {
  using tryx::logging::Level;
  tryx::config::init_tracing();
  if (argc > 1 && std::strcmp(argv[1], "twice") == 0) tryx::config::init_tracing();
  for (const char* target : {"agent::bus", "react::engine", "business", "config::loader", "zenoh::net::runtime"}) {
    for (Level level : {Level::trace, Level::debug, Level::info, Level::warn, Level::error}) {
      TRYX_LOG(level, target, "{} {}", target, static_cast<int>(level));
    }
  }
  tryx::config::log_test_message("probe");
  return 0;
}
