// The boot page's script: takes the team-server hand-off out of the
// address, follows the menu's edit commands, mounts the shell and, in the
// browser version, registers the push worker.
import { hasEngine, listen } from "./bridge";
import { applyEditCommand, isEditCommand } from "./edit-command";
import { startPushWorker } from "./push-worker";
import { productName } from "../shell/config";
import { mountShell } from "../surfaces/frame/mount";
import "./fonts.css";

if (hasEngine()) {
  void listen<unknown>("tovel://edit-command", ({ payload }) => {
    if (isEditCommand(payload)) applyEditCommand(document, payload);
  });
}

mountShell(document.getElementById("root")!);

if (!hasEngine()) startPushWorker(productName);
