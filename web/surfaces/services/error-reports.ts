// Sends the page's error reports to the cloud: first a client-state report
// that names this installation, then each report as it comes. Reports wait
// in the queue while nobody is signed in to the cloud, and a failure puts
// them back; nothing here ever shows on screen.
import { appVersion, loadAppVersion } from "../../shell/app-version";
import { activeCompanyId, pairedFileServerUrl } from "../../shell/cells";
import { cloud } from "../../shell/cloud";
import { hasEngine } from "../../shell/engine";
import {
  fileServerIsOffline,
  getKey,
  isCloudMode,
  isLoggedIn,
  serverHost,
  serverUrl,
  setKey,
  storageSession,
  teamServerReachable,
} from "../../shell/server-client";
import { cloudSession, lastCompanyKey } from "../../shell/session";
import { chipById, chipRegistry } from "../../sdk/chip-registry";
import { loadedVersions } from "../../sdk/chips";
import { setBoundaryReporter } from "../../sdk/kit/error-boundary";
import { engineApiVersion } from "../../sdk/sdk";
import {
  drainQueue,
  keepConsoleLine,
  onReportTaken,
  putBack,
  queuedReports,
  reportRecord,
  takeReport,
  type DiagnosticReport,
  type ReportInput,
} from "../../shell/diagnostics";

export const installIdKey = "tovel.installId";

export function installId(): string {
  let id = getKey(installIdKey);
  if (!id) {
    id = crypto.randomUUID();
    setKey(installIdKey, id);
  }
  return id;
}

export function report(i: ReportInput) {
  if (takeReport(reportRecord(i))) void flush();
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e ?? ""));
// The active company, else the last one this person chose on this device.
function company(): string | null {
  const s = cloudSession.current();
  const active = s.activeOrgId ?? activeCompanyId.get();
  if (active) return active;
  return s.userId ? getKey(lastCompanyKey(s.userId)) : null;
}

// Each loaded chip with the version it was loaded in, by id (the shell's
// own entries and a chip's entry tiles are not chips of their own).
const chipList = () =>
  chipRegistry
    .get()
    .filter((c) => !c.entry && !c.builtIn)
    .map((c) => ({ id: c.id, version: loadedVersions.get(c.id) ?? null }))
    .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));

// The company server in use: the team server while signed in to it; in a
// cloud company the company file server it pairs, if any.
function storageBlock() {
  if (isLoggedIn()) return { connector: "nas", reachable: teamServerReachable(), server_host: serverHost(serverUrl()) };
  if (isCloudMode()) {
    const session = storageSession();
    const url = session?.url ?? pairedFileServerUrl.get();
    if (url) return { connector: "nas", reachable: !!session && !fileServerIsOffline(), server_host: serverHost(url) };
  }
  return { connector: "none" };
}
const startedAt = Date.now();

function clientState(errors: DiagnosticReport[]) {
  const perf = performance as Performance & { memory?: { usedJSHeapSize?: number } };
  return {
    os: hasEngine() ? "linux" : "web",
    os_version: navigator.userAgent.match(/\(([^)]*)\)/)?.[1]?.slice(0, 100) ?? "",
    app_version: appVersion(),
    chips: chipList(),
    storage: storageBlock(),
    // The page's script heap in MiB, where the engine tells it.
    memory_mb: perf.memory?.usedJSHeapSize ? Math.round(perf.memory.usedJSHeapSize / 1048576) : null,
    uptime_secs: Math.round((Date.now() - startedAt) / 1000),
    user_agent: navigator.userAgent.slice(0, 300),
    extra: {
      locale: navigator.language,
      tz: Intl.DateTimeFormat().resolvedOptions().timeZone,
      engine_api: engineApiVersion,
      webview: hasEngine() ? "webkitgtk" : "browser",
      screen: `${screen.width}x${screen.height}`,
      online: navigator.onLine,
      cloud_mode: isCloudMode(),
    },
    errors,
  };
}

let stateOk = false;
let stateRunning: Promise<void> | null = null;
let sending = false;
let nextTimer: ReturnType<typeof setTimeout> | null = null;

const signedIn = () => cloudSession.current().status === "signedIn";

async function sendState(): Promise<void> {
  if (stateRunning) return stateRunning;
  stateRunning = (async () => {
    // The version as the back end reports it, before the first report.
    await loadAppVersion();
    const errors = drainQueue(10);
    const call = (org: string | null) => cloud.rpc("report_client_state", { p_install_id: installId(), p_org: org, p_state: clientState(errors) });
    try {
      let answer: unknown;
      try {
        answer = await call(company());
      } catch (e) {
        if (!messageOf(e).includes("42501") || company() === null) throw e;
        answer = await call(null);
      }
      stateOk = true;
      schedule((answer as { next_secs?: unknown } | null)?.next_secs);
    } catch {
      putBack(errors);
    } finally {
      stateRunning = null;
    }
    if (stateOk && queuedReports() > 0) void flush();
  })();
  return stateRunning;
}

function schedule(nextSecs: unknown) {
  const secs = Math.max(60, typeof nextSecs === "number" && Number.isFinite(nextSecs) ? nextSecs : 900);
  const jitter = 1 + (Math.random() * 0.4 - 0.2);
  if (nextTimer) clearTimeout(nextTimer);
  nextTimer = setTimeout(() => void sendState(), secs * 1000 * jitter);
}

async function flush() {
  if (!signedIn() || sending) return;
  if (!stateOk) return void sendState();
  sending = true;
  try {
    for (let r = drainQueue(1)[0]; r; r = drainQueue(1)[0]) {
      try {
        await cloud.rpc("report_client_error", { p_install_id: installId(), p_org: company(), p_error: r });
      } catch (e) {
        putBack([r]);
        if (/install_unknown|P0002/.test(messageOf(e))) {
          stateOk = false;
          void sendState();
        }
        return;
      }
    }
  } finally {
    sending = false;
  }
}

let started = false;
export function startErrorReports() {
  if (started) return;
  started = true;
  window.addEventListener("error", (e) => report({ stage: "unhandled", message: e.message, stack: e.error?.stack }));
  window.addEventListener("unhandledrejection", (e) =>
    report({ stage: "unhandled", message: messageOf(e.reason), stack: e.reason instanceof Error ? e.reason.stack : "" }),
  );
  for (const level of ["error", "warn"] as const) {
    const original = console[level].bind(console);
    console[level] = (...args: unknown[]) => {
      keepConsoleLine(level, args);
      original(...args);
    };
  }
  onReportTaken(() => void flush());
  setBoundaryReporter((r) => {
    const chip = r.label && chipById(r.label) ? r.label : undefined;
    report({ stage: "render", chipId: chip, message: chip ? r.error.message : r.message, stack: r.stack });
  });
  let who = "";
  // The chip list as last reported: a change of any chip or version counts,
  // not only a change of how many.
  let chips = JSON.stringify(chipList());
  const changed = () => {
    const s = cloudSession.current();
    const now = `${s.userId ?? ""}|${company() ?? ""}`;
    if (signedIn() && now !== who) {
      who = now;
      void sendState();
    }
  };
  cloudSession.subscribe(changed);
  changed();
  setInterval(() => {
    const n = JSON.stringify(chipList());
    if (signedIn() && (n !== chips || queuedReports() > 0)) {
      chips = n;
      void sendState();
    }
  }, 30_000);
}
