// The one object through which chips reach the host: the shell's own UI
// framework instances, the engine and team-server clients, the session
// hand-off store and the capability surface. First writer wins.
import * as React from "react";
import * as ReactDom from "react-dom";
import * as ReactDomClient from "react-dom/client";
import * as JsxRuntime from "react/jsx-runtime";
import { mcpExport } from "./app-bridge";
import { server } from "../shell/cloud-adapters";
import { api } from "../shell/engine-api";
import { EngineApiError, hasEngine, onEngineEvent } from "../shell/engine";
import { showNotice } from "../shell/notice";
import { realtime } from "../shell/realtime";
import { confirmStepUp, errorKind, withStepUp, type StepUpOptions } from "../shell/step-up";
import * as session from "../shell/server-client";
import { activeCompanyId, pairedFileServerUrl } from "../shell/cells";
import { onNotification, onOpenRoute, openRef } from "./chip-routes";
import { openTarget } from "./navigation";
import { busSubscribe, onFileDrop, scheduleOn } from "./sdk-events";
import { itemsOf, usePolled, useStore } from "./sdk-hooks";
import { cloudSession } from "../shell/session";
import { countUsage } from "../shell/usage";
import { sessionStore, useSessionMirror } from "./hand-off";
import { sendNotification, type SendRequest } from "./notifications";
import { sdkUi } from "./kit-loader";
import { createReviewStore, reviewApi } from "./review";

export { notifyTarget, validTarget, type NotifyTarget } from "./targets";
export { sessionStore, useSessionMirror } from "./hand-off";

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

const base = () =>
  typeof navigator !== "undefined" && /Windows/.test(navigator.userAgent) ? "http://tovel-plugin.localhost" : "tovel-plugin://localhost";

// A local file's URL on the chip content scheme. The desktop program serves
// it only for a regular file below a folder the page was allowed to load
// from (the vault's roots and thumbnails, a cook's folder); anything else is
// a 404, so naming a file grants nothing.
export function fileUrl(path: string): string {
  const p = String(path).replace(/\\/g, "/");
  return "tovel-plugin://asset" + (p.startsWith("/") ? "" : "/") + p.split("/").map(encodeURIComponent).join("/");
}

const cloudOrgNow = () => (session.isCloudMode() ? activeCompanyId.get() : null);
const ingestNames = ["ingestStart", "ingestList", "ingestResume", "ingestCancel", "ingestRetry", "ingestAck", "ingestRemove"] as const;

// The vault members of the engine's files capability, as a chip sees them:
// server transfers name the active cloud company, and the ingest members
// exist only where a company file server session can serve them.
export function buildFiles() {
  const f = api.caps.files;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(f)) {
    if ((ingestNames as readonly string[]).includes(k)) continue;
    out[k] = v;
  }
  out.uploadAssetToServer = (pluginId: string, assetId: string, coll: string, fileId: string, opts: unknown) =>
    f.uploadAssetToServer(pluginId, assetId, coll, fileId, opts, cloudOrgNow());
  out.downloadServerFile = (pluginId: string, coll: string, fileId: string, opts: unknown) =>
    f.downloadServerFile(pluginId, coll, fileId, opts, cloudOrgNow());
  for (const k of ingestNames) {
    Object.defineProperty(out, k, {
      enumerable: true,
      get: () => (session.isCloudMode() && !session.storageSession() ? undefined : f[k]),
    });
  }
  out.onFileDrop = onFileDrop;
  return out as Omit<typeof f, (typeof ingestNames)[number]> &
    Partial<Pick<typeof f, (typeof ingestNames)[number]>> & { onFileDrop: typeof onFileDrop };
}

function storageStatus(pluginId: string) {
  const s = cloudSession.current();
  const company = s.companies?.find((c) => c.org_id === s.activeOrgId);
  const last = session.fileServerLastReachedAt();
  return {
    state: session.chipStorageStatus(pluginId),
    companyName: company?.name ?? null,
    url: session.storageSession()?.url ?? pairedFileServerUrl.get(),
    lastSeenAt: last ? new Date(last).toISOString() : null,
    canSetUp: session.isTovelAdmin(),
  };
}

// Filled by company administration when it loads; until then there is no
// printable letterhead to offer.
let letterheadLoader: (() => Promise<unknown>) | null = null;
export function setLetterheadLoader(fn: (() => Promise<unknown>) | null) {
  letterheadLoader = fn;
}

export function buildSdk() {
  const pd = server.pluginData;
  const pf = server.pluginFiles;
  const refs = server.refs;
  const review = pageReview();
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
    session: { ...sessionStore, useMirror: useSessionMirror },
    ui: sdkUi,
    review,
    caps: {
      review,
      blobUrl: (id: string) => `${base()}/blob/${encodeURIComponent(id)}`,
      fsUrl: (pluginId: string, alias: string, relPath: string) =>
        `${base()}/__fs__/${encodeURIComponent(pluginId)}/${encodeURIComponent(alias)}/${relPath
          .split("/")
          .map(encodeURIComponent)
          .join("/")}`,
      fileUrl,
      listRoots: api.caps.listRoots,
      bindRoot: api.caps.bindRoot,
      pickFolder: api.dialogs.pickFolder,
      pickFile: api.dialogs.pickFile,
      pickFiles: api.dialogs.pickFiles,
      extractText: api.dialogs.extractText,
      async version(ns: string) {
        if (ns === "domain") return 2;
        if (ns === "mfa") return 1;
        return api.caps.version(ns);
      },
      knowledge: api.caps.knowledge,
      opener: api.caps.opener,
      localfs: api.caps.localfs,
      substance: api.caps.substance,
      media: api.caps.media,
      tools: api.caps.tools,
      secrets: api.caps.secrets,
      http: api.caps.http,
      bookstack: api.caps.bookstack,
      oauth: api.caps.oauth,
      bridge: api.caps.bridge,
      mcp: api.caps.mcp,
      webhooks: api.caps.webhooks,
      backup: api.caps.backup,
      window: { open: api.caps.windowOpen },
      llm: api.caps.llm,
      data: { ...api.caps.data, useStore },
      files: buildFiles(),
      bus: {
        publish: api.caps.bus.publish,
        request: api.caps.bus.request,
        offer: api.caps.bus.offer,
        pull: api.caps.bus.pull,
        subscribe: busSubscribe,
      },
      schedule: { every: api.caps.schedule.every, cancel: api.caps.schedule.cancel, list: api.caps.schedule.list, on: scheduleOn },
      serverData: {
        list: pd.list,
        get: pd.get,
        put: pd.put,
        delete: pd.delete,
        setAcl: pd.setAcl,
        revision: pd.revision,
        postFacts: pd.postFacts,
        adminStats: pd.adminStats,
        adminMetrics: pd.adminMetrics,
      },
      serverFiles: {
        upload: pf.upload,
        download: pf.download,
        versions: pf.versions,
        restore: pf.restore,
        remove: pf.remove,
        setAcl: pf.setAcl,
        setAclSpec: pf.setAclSpec,
        list: pf.list,
        getConfig: pf.getConfig,
        setConfig: pf.setConfig,
      },
      realtime,
      storage: {
        serverId: session.chipStorageId,
        status: storageStatus,
        async refresh(pluginId: string) {
          await session.checkFileServerHealth();
          return storageStatus(pluginId);
        },
        onChange: session.onFileServerChange,
      },
      usage: { count: countUsage },
      mcpExport,
      directory: {
        list: () => server.directory.list(),
        teams: () => server.teamDirectory.list(),
        useDirectory: ({ pollMs }: { pollMs?: number } = {}) => {
          const r = usePolled(() => server.directory.list(), pollMs, []);
          return { entries: itemsOf(r.value), loading: r.loading, error: r.error, refresh: r.refresh };
        },
      },
      workspaces: {
        ...server.workspaces,
        useWorkspaces: ({ pollMs }: { pollMs?: number } = {}) => {
          const r = usePolled(() => server.workspaces.list(), pollMs, []);
          return { workspaces: itemsOf(r.value), loading: r.loading, error: r.error, refresh: r.refresh };
        },
      },
      refs: {
        create: refs.create,
        forDoc: refs.forDoc,
        remove: refs.remove,
        resolve: refs.resolve,
        useRefsForDoc: (pluginId: string, collection: string, id: string, { pollMs }: { pollMs?: number } = {}) => {
          const r = usePolled(() => refs.forDoc(pluginId, collection, id), pollMs, [pluginId, collection, id]);
          return { refs: itemsOf(r.value), loading: r.loading, error: r.error, refresh: r.refresh };
        },
        open: openRef,
      },
      flow: { call: server.flow.call, upload: server.flow.upload, download: server.flow.download },
      domain: { call: server.domain.call },
      company: {
        async letterhead() {
          if (!session.isCloudMode() || !letterheadLoader) return null;
          try {
            return (await letterheadLoader()) ?? null;
          } catch {
            return null;
          }
        },
        openLetterheadSettings() {
          openTarget({ kind: "core", surface: "companyAdmin", route: "organisation/details" });
          return true;
        },
      },
      mfa: {
        verify: (options: StepUpOptions = {}) => confirmStepUp(options),
        withStepUp,
        errorKind,
        status: () => server.mfa.status(),
        summary: () => session.roleRecord().mfa ?? null,
        openSecurity: () => window.dispatchEvent(new CustomEvent("tovel:open-profile", { detail: "security" })),
      },
      notify: {
        send: (pluginId: string, request: SendRequest) => sendNotification(pluginId, request, { relay: true }),
        onOpenRoute,
        on: onNotification,
      },
    },
  };
}

declare global {
  interface Window {
    TovelSDK?: ReturnType<typeof buildSdk>;
  }
}

// The review store of the page: on the vault's server when there is a session
// for it, else in this browser's local storage.
function pageReview() {
  const store = createReviewStore({
    server: () => server.review,
    serverBacked: () => session.isLoggedIn() || (session.chipOnFileServer("vault") && !!session.storageSession()),
    currentUser: session.currentUser,
    storage: () => (typeof localStorage !== "undefined" ? localStorage : null),
  });
  return reviewApi(store);
}

export function installSdk() {
  if (window.TovelSDK === undefined) window.TovelSDK = buildSdk();
}
