// The one object through which chips reach the host: the shell's own UI
// framework instances, the engine and team-server clients, the session
// hand-off store and the capability surface. First writer wins.
import * as React from "react";
import * as ReactDom from "react-dom";
import * as ReactDomClient from "react-dom/client";
import * as JsxRuntime from "react/jsx-runtime";
import { mcpExport } from "./app-bridge";
import { server } from "./cloud-adapters";
import { api } from "./engine-api";
import { EngineApiError, hasEngine, onEngineEvent } from "./engine";
import { showNotice } from "./notice";
import { realtime } from "./realtime";
import { confirmStepUp, errorKind, withStepUp, type StepUpOptions } from "./step-up";
import * as session from "./server-client";
import { ErrorBoundary } from "./ui/error-boundary";

export const engineApiVersion = "0.28.0";

// Whether a chip that needs `required` runs on an engine of `current`.
export function protocolSatisfied(required: string | null | undefined, current: string = engineApiVersion): boolean {
  if (!required) return true;
  const parts = (v: string) => {
    const p = v.split(".").map((x) => {
      const n = Number(x);
      return Number.isFinite(n) ? n : 0;
    });
    return [p[0] ?? 0, p[1] ?? 0, p[2] ?? 0];
  };
  const [rM, rm, rp] = parts(required);
  const [cM, cm, cp] = parts(current);
  return rM === cM && (cm > rm || (cm === rm && cp >= rp));
}

export type NotifyTarget =
  | { kind: "chip"; chipId: string; route?: string }
  | { kind: "core"; surface: string; route?: string }
  | { kind: "url"; url: string };

const chipIdRe = /^[a-z0-9][a-z0-9_-]{0,63}$/;
const coreSurfaces = new Set(["support", "settings", "companyAdmin", "profile", "home"]);

export function validTarget(t: unknown): t is NotifyTarget {
  if (!t || typeof t !== "object") return false;
  const r = t as Record<string, unknown>;
  const routeOk = r.route === undefined || r.route === null || (typeof r.route === "string" && r.route.length <= 500);
  if (r.kind === "chip") return typeof r.chipId === "string" && chipIdRe.test(r.chipId) && routeOk;
  if (r.kind === "core") return typeof r.surface === "string" && coreSurfaces.has(r.surface) && routeOk;
  if (r.kind === "url") return typeof r.url === "string" && r.url.startsWith("https://") && r.url.length <= 2000;
  return false;
}

// The target a chip's notification carries, or the reason it has none.
export function notifyTarget(
  pluginId: string,
  request: { target?: unknown; actionSurface?: string | null },
): { ok: true; target: NotifyTarget } | { ok: false; error: string } {
  let t: unknown = request.target ?? { kind: "chip", route: request.actionSurface ?? undefined };
  if (t && typeof t === "object" && (t as Record<string, unknown>).kind === "chip" && !(t as Record<string, unknown>).chipId) {
    t = { ...(t as object), chipId: pluginId };
  }
  if (t && typeof t === "object" && (t as Record<string, unknown>).route === "") t = { ...(t as object), route: undefined };
  if (!validTarget(t)) return { ok: false, error: "notify.send: invalid target" };
  if (t.kind === "url" || (t.kind === "chip" && t.chipId !== pluginId)) {
    return { ok: false, error: "notify.send: a chip may only target itself or a core surface" };
  }
  return { ok: true, target: t };
}

// A page-wide hand-off of values between views; taking removes.
const handOff = new Map<string, unknown>();
export const sessionStore = {
  set(key: string, value: unknown) {
    handOff.set(key, value);
    window.dispatchEvent(new CustomEvent("tovel:session-set", { detail: { key } }));
  },
  take(key: string): unknown {
    const v = handOff.get(key);
    handOff.delete(key);
    return v;
  },
  on(key: string, handler: () => void): () => void {
    const l = (e: Event) => {
      if ((e as CustomEvent).detail?.key === key) handler();
    };
    window.addEventListener("tovel:session-set", l);
    return () => window.removeEventListener("tovel:session-set", l);
  },
};

const base = () =>
  typeof navigator !== "undefined" && /Windows/.test(navigator.userAgent) ? "http://tovel-plugin.localhost" : "tovel-plugin://localhost";

export function buildSdk() {
  return {
    react: React,
    reactDom: ReactDom,
    reactDomClient: ReactDomClient,
    jsxRuntime: JsxRuntime,
    api,
    hasEngine,
    onEngineEvent,
    EngineApiError,
    server,
    isLoggedIn: session.isLoggedIn,
    hasDataServer: session.hasDataServer,
    onDataServer: session.onDataServer,
    dataServerId: session.dataServerId,
    currentRole: session.currentRole,
    currentUser: session.currentUser,
    onLogin: session.onLogin,
    onLogout: session.onLogout,
    onRoleChange: session.onRoleChange,
    isTovelAdmin: session.isTovelAdmin,
    currentFunctions: session.currentFunctions,
    hasFunction: session.hasFunction,
    teamLeadScope: session.teamLeadScope,
    isLeadership: session.isLeadership,
    serverUrl: session.serverUrl,
    protocolSatisfied,
    plugins: { call: api.plugins.call },
    session: sessionStore,
    ui: { kitVersion: 2, toast: showNotice, ErrorBoundary },
    caps: {
      blobUrl: (id: string) => `${base()}/blob/${encodeURIComponent(id)}`,
      fsUrl: (pluginId: string, alias: string, relPath: string) =>
        `${base()}/__fs__/${encodeURIComponent(pluginId)}/${encodeURIComponent(alias)}/${relPath
          .split("/")
          .map(encodeURIComponent)
          .join("/")}`,
      async version(ns: string) {
        if (ns === "domain") return 2;
        if (ns === "mfa") return 1;
        return api.caps.version(ns);
      },
      realtime,
      mcpExport,
      mfa: {
        verify: (options: StepUpOptions = {}) => confirmStepUp(options),
        withStepUp,
        errorKind,
        status: () => server.mfa.status(),
        summary: () => session.roleRecord().mfa ?? null,
        openSecurity: () => window.dispatchEvent(new CustomEvent("tovel:open-profile", { detail: "security" })),
      },
      notify: {
        async send(pluginId: string, request: { to?: string; title: string; body?: string; target?: unknown; actionSurface?: string }) {
          const t = notifyTarget(pluginId, request);
          if (!t.ok) throw new Error(t.error);
          const route = t.target.kind === "chip" ? (t.target.route ?? null) : null;
          if (session.isCloudMode()) {
            return server.notifications.send({ pluginId, to: request.to, title: request.title, body: request.body, target: t.target, actionSurface: route });
          }
          return api.caps.notifySend(pluginId, { to: request.to, title: request.title, body: request.body, actionSurface: route });
        },
      },
    },
  };
}

declare global {
  interface Window {
    TovelSDK?: ReturnType<typeof buildSdk>;
  }
}

export function installSdk() {
  if (window.TovelSDK === undefined) window.TovelSDK = buildSdk();
}
