// The boot page's script. The host shell mounts here once it exists; until
// then the splash stays and the page only follows the menu's edit commands.
import { hasEngine, listen } from "./bridge";
import { applyEditCommand, isEditCommand } from "./edit-command";

if (hasEngine()) {
  void listen<unknown>("tovel://edit-command", ({ payload }) => {
    if (isEditCommand(payload)) applyEditCommand(document, payload);
  });
}
