#include "input_output/tap_monitor.h"

namespace quorvel {

// No key-tap facility is wired in yet.
void spawn_double_option_monitor(const AppHandle& /*app*/) {}

}  // namespace quorvel
