// The commands a page calls on its own window (show, hide, focus, place, drag, click-through),
// and the application's version and relaunch: thin bodies over platform::Shell.
// Thread contract: called once while the table is built, before the event loop; the bodies run
// on the main thread.
#pragma once

namespace quorvel {

class CommandTable;

void register_window_commands(CommandTable& table);

}  // namespace quorvel
