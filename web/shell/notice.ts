// Toasts: short texts shown for a moment in a polite live region.
import { cell } from "./cells";

export interface Toast {
  id: number;
  text: string;
}
export const toasts = cell<Toast[]>([]);
export const toastMillis = 2600;
let next = 1;

export function showNotice(text: string) {
  const t = { id: next++, text: String(text) };
  toasts.set([...toasts.get(), t]);
  setTimeout(() => toasts.set(toasts.get().filter((x) => x.id !== t.id)), toastMillis);
}
