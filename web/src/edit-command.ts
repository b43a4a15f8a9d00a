// The application menu's Undo and Redo arrive as "tovel://edit-command"
// ("undo" or "redo"). They become the platform's undo key press on the
// focused element; when no editor takes it, the page's own editing command.

export type EditCommand = "undo" | "redo";

export function applyEditCommand(doc: Document, command: EditCommand): void {
  const target = (doc.activeElement as HTMLElement | null) ?? doc.body;
  const press = new KeyboardEvent("keydown", {
    key: command === "redo" ? "Z" : "z",
    code: "KeyZ",
    ctrlKey: true,
    shiftKey: command === "redo",
    bubbles: true,
    cancelable: true,
  });
  const untaken = target.dispatchEvent(press);
  if (untaken) doc.execCommand(command);
}

export function isEditCommand(value: unknown): value is EditCommand {
  return value === "undo" || value === "redo";
}
