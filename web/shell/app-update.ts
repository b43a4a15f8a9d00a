// The application-update checker of the main window: checks, downloads a
// found release at once and holds it ready until the person installs it.
// The three update commands fail with a plain message text.
import { cell } from "./cells";
import { api } from "./engine-api";
import { onEvent } from "./engine";
import { appUpdateProgressEvent } from "./config";
import { getKey, setKey } from "./server-client";

export type UpdatePhase = "idle" | "checking" | "upToDate" | "downloading" | "ready" | "installing" | "error";
export interface AvailableUpdate {
  version: string;
  currentVersion: string;
  notes?: string;
}
export interface UpdateState {
  phase: UpdatePhase;
  available: AvailableUpdate | null;
  progress: { downloaded: number; total: number | null };
  error: string | null;
  installError: string | null;
  lastCheckedMs: number | null;
  // Set when a check cannot run at all in this set-up (automatic or not):
  // the words the About pane shows instead of the usual line.
  off: string | null;
}

export const lastCheckedKey = "tovel.appUpdate.lastChecked";
export const installStoppedText = "the installer stopped without saying why";

export interface UpdateCommands {
  check(): Promise<unknown>;
  download(): Promise<unknown>;
  install(): Promise<unknown>;
  onProgress(handler: (p: unknown) => void): Promise<() => void>;
}

export const engineUpdateCommands: UpdateCommands = {
  check: () => api.appUpdate.check(),
  download: () => api.appUpdate.download(),
  install: () => api.appUpdate.installRestart(),
  onProgress: (h) => onEvent(appUpdateProgressEvent, h),
};

function readLastChecked(): number | null {
  const n = Number(getKey(lastCheckedKey));
  return getKey(lastCheckedKey) !== null && Number.isFinite(n) ? n : null;
}

const initial = (): UpdateState => ({
  phase: "idle",
  available: null,
  progress: { downloaded: 0, total: null },
  error: null,
  installError: null,
  lastCheckedMs: readLastChecked(),
  off: null,
});

export const updateState = cell<UpdateState>(initial());

export const messageOf = (e: unknown): string =>
  typeof e === "string" ? e : e instanceof Error ? e.message : e == null ? "" : String(e);

function asAvailable(v: unknown): AvailableUpdate | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (typeof r.version !== "string" || !r.version) return null;
  const out: AvailableUpdate = { version: r.version, currentVersion: typeof r.currentVersion === "string" ? r.currentVersion : "" };
  if (typeof r.notes === "string" && r.notes) out.notes = r.notes;
  return out;
}

// The back end's messages name addresses and the updater's own words; a
// person gets what it means for them.
const loopbackHost = /^(localhost|127(\.\d{1,3}){3}|\[::1\])$/i;
export function updatesOffText(message: string): string | null {
  const plain = /^update endpoint must use https: (.*)$/.exec(message.trim());
  if (plain) {
    let host = "";
    try {
      host = new URL(plain[1]).hostname;
    } catch {
      host = "";
    }
    if (loopbackHost.test(host)) return "Updates are off: this copy of Tovel talks to a stand-in cloud on this computer, which offers no updates.";
    return "Updates are off: the cloud address in this copy’s settings isn’t a secure (https) address, and updates only come over https.";
  }
  if (message.startsWith("bad cloud url: ")) return "Updates are off: the cloud address in this copy’s settings isn’t a web address.";
  return null;
}
export function updateErrorText(message: string): string {
  if (/^update check failed: the (feed|release)/.test(message)) return "the update server’s answer couldn’t be used. Try again later.";
  if (message.startsWith("update check failed: ")) return "the update server didn’t answer. Check your connection and try again.";
  if (/^download of \S+ failed: /.test(message)) return "the update didn’t download. Try again later.";
  return message || "The update check failed.";
}

const set = (patch: Partial<UpdateState>) => updateState.set({ ...updateState.get(), ...patch });

export class UpdateChecker {
  private running = false;
  private announced = new Set<string>();
  constructor(
    private readonly commands: UpdateCommands,
    private readonly announce: (u: AvailableUpdate) => void,
    private readonly now: () => number = Date.now,
  ) {}

  private record() {
    const at = this.now();
    setKey(lastCheckedKey, String(at));
    set({ lastCheckedMs: at });
  }

  private tell(u: AvailableUpdate) {
    if (this.announced.has(u.version)) return;
    this.announced.add(u.version);
    this.announce(u);
  }

  // One check at a time and none while installing. `requested` marks a
  // check the person asked for: only its failure is shown.
  async check(requested = false): Promise<void> {
    if (this.running || updateState.get().phase === "installing") return;
    this.running = true;
    const wasReady = updateState.get().phase === "ready";
    try {
      if (!wasReady) set({ phase: "checking", error: null });
      const found = asAvailable(await this.commands.check());
      set({ off: null });
      if (!found) {
        this.record();
        if (!wasReady) set({ phase: "upToDate", available: null });
        return;
      }
      this.record();
      if (wasReady) {
        // Fetch the newer release again; announce only a new version.
        await this.commands.download();
        const s = updateState.get();
        if (s.phase === "ready" && s.available?.version !== found.version) {
          set({ available: found });
          this.tell(found);
        }
        return;
      }
      set({ phase: "downloading", available: found, progress: { downloaded: 0, total: null } });
      let off: (() => void) | null = null;
      try {
        off = await this.commands.onProgress((p) => {
          const r = (p ?? {}) as Record<string, unknown>;
          const downloaded = Number(r.downloaded);
          const total = r.total == null ? null : Number(r.total);
          if (Number.isFinite(downloaded)) set({ progress: { downloaded, total: total !== null && Number.isFinite(total) ? total : null } });
        });
        await this.commands.download();
      } finally {
        off?.();
      }
      set({ phase: "ready", installError: null });
      this.tell(found);
    } catch (e) {
      const off = updatesOffText(messageOf(e));
      if (off) set({ phase: wasReady ? "ready" : "idle", off });
      else if (requested) set({ phase: "error", error: messageOf(e) || "The update check failed." });
      else if (!wasReady) set({ phase: "idle" });
    } finally {
      this.running = false;
    }
  }

  async install(): Promise<void> {
    const s = updateState.get();
    if (s.phase !== "ready") return;
    set({ phase: "installing", installError: null });
    try {
      await this.commands.install();
    } catch (e) {
      set({ phase: "ready", installError: messageOf(e) || installStoppedText });
    }
  }
}

// The automatic schedule: first 30 s plus up to 60 s after start, then every
// 360 minutes.
export function firstCheckDelay(random: () => number = Math.random): number {
  return 30_000 + Math.floor(random() * 60_000);
}
export const checkEveryMillis = 360 * 60_000;

// Test seam: back to a fresh page's state.
export function resetUpdateState() {
  updateState.set(initial());
}

// The page's own checker (the main window's), registered by the service
// that runs it, so that surfaces can ask for a check or the install.
let pageChecker: UpdateChecker | null = null;
export function setPageChecker(c: UpdateChecker) {
  pageChecker = c;
}
export const requestUpdateCheck = () => pageChecker?.check(true) ?? Promise.resolve();
export const requestUpdateInstall = () => pageChecker?.install() ?? Promise.resolve();
