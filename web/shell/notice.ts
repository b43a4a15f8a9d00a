// Toasts: short texts shown for a moment in a polite live region.
import { cell } from "./cells";

// A failure is told as one, not with a success's check mark.
export type NoticeTone = "done" | "error";
export interface Toast {
  id: number;
  text: string;
  tone?: NoticeTone;
}
export const toasts = cell<Toast[]>([]);
export const toastMillis = 2600;
let next = 1;

export function showNotice(text: string, tone: NoticeTone = "done") {
  const t: Toast = { id: next++, text: String(text), tone };
  toasts.set([...toasts.get(), t]);
  setTimeout(() => toasts.set(toasts.get().filter((x) => x.id !== t.id)), toastMillis);
}
