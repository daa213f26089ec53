#include "input_output/ptt.h"

namespace quorvel {

// No global shortcut facility is wired in yet.
void register_ptt_at_startup(const AppHandle& /*app*/) {}

}  // namespace quorvel
