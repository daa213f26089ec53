// Each module registers the page commands whose bodies it owns.
// Thread contract: called once while the table is built, before the event loop.
#pragma once

namespace quorvel {

class CommandTable;

void register_shell_commands(CommandTable& table);
void register_dictation_commands(CommandTable& table);
void register_input_output_commands(CommandTable& table);
void register_overlay_commands(CommandTable& table);

}  // namespace quorvel
