// The page's notification list, mutes and sending on behalf of a module.
// Only the sending entry stands so far; the store lands with the panel.

export type SendRequest = { to: string; title: string; body?: string; target?: unknown; actionSurface?: string | null };

/** Sends a notification to one recipient on behalf of `moduleId`. */
export async function sendNotification(moduleId: string, request: SendRequest): Promise<void> {
  void moduleId;
  void request;
  throw new Error("notify.send: not available yet");
}
