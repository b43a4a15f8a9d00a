// The boot page's script: takes the team-server hand-off out of the
// address, follows the menu's edit commands and mounts the shell.
import { hasEngine, listen } from "./bridge";
import { applyEditCommand, isEditCommand } from "./edit-command";
import { mountShell } from "../surfaces/frame/mount";

if (hasEngine()) {
  void listen<unknown>("tovel://edit-command", ({ payload }) => {
    if (isEditCommand(payload)) applyEditCommand(document, payload);
  });
}

mountShell(document.getElementById("root")!);
