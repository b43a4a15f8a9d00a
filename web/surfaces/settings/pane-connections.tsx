// Connections: outside tools paired with the person's team-server account,
// the local agent access, the company VPN and chips side-loaded from files.
import { useCallback, useEffect, useRef, useState } from "react";
import { formatDate } from "../../sdk/kit/dates";
import { api } from "../../shell/engine-api";
import { hasEngine } from "../../shell/engine";
import { server } from "../../shell/cloud-adapters";
import { isLoggedIn, onFileServerChange, onLogin, onLogout, storageSession } from "../../shell/server-client";
import { cloudSession } from "../../shell/session";
import { applyNetView, gatewayProof, netView } from "../../shell/net-gate";
import { setSideloadEnabled, sideloadEnabled } from "../../sdk/catalogue";
import { setKey } from "../../shell/server-client";
import { Icon, knownIcons } from "../../sdk/kit/icons";
import { Switch } from "../../sdk/kit/aria";
import { useCell } from "../../sdk/kit/use-store";
import type { SettingsEnv } from "./catalogue";
import { CopyButton, SetCard, StatusRow, messageOf, useRefreshWhileShown, type Dot } from "./cards";
import { agoText, bytesText, countdownText, handshakeText, pairingDot, pairingState, type PairedDevice } from "./texts";

export function ConnectionsPane(props: { env: SettingsEnv }) {
  return (
    <>
      <ToolIntegrations />
      <AgentAccess />
      <CompanyVpn />
      {props.env.sideload === true && <LocalChips />}
    </>
  );
}

// ---- tool integrations

export const tools = [
  { id: "unreal", label: "Unreal Engine", live: true, instruction: "In Unreal: right-click an asset → Send to Tovel… → enter this code." },
  { id: "maya", label: "Maya", live: true, instruction: "In Maya: Tovel menu → Send to Tovel → enter this code." },
  {
    id: "substance-painter",
    label: "Substance 3D Painter",
    live: true,
    instruction:
      "In Painter: Python menu > Reload Plugins Folder > tick send_to_tovel_painter, then in the Tovel dock click Pair... and enter this code. Unpair here revokes every Painter install of yours.",
  },
  { id: "substance-designer", label: "Substance 3D Designer", live: false, instruction: "" },
  { id: "marmoset", label: "Marmoset Toolbag", live: false, instruction: "" },
  { id: "marvelous", label: "Marvelous Designer", live: false, instruction: "" },
];

const hasPairingSignIn = () => isLoggedIn() || storageSession() !== null;

function usePairingSignIn(): boolean {
  const [v, setV] = useState(hasPairingSignIn);
  useEffect(() => {
    const on = () => setV(hasPairingSignIn());
    const offs = [onLogin(on), onLogout(on), onFileServerChange(on)];
    return () => offs.forEach((f) => f());
  }, []);
  return v;
}

type Srv = Record<string, (...a: unknown[]) => Promise<unknown>>;
const srv = server as unknown as Srv;

interface Paired {
  integrations: string[];
  devices: PairedDevice[] | null;
}

function ToolIntegrations() {
  const signedIn = usePairingSignIn();
  const [paired, setPaired] = useState<Paired>({ integrations: [], devices: null });
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);
  const load = useCallback(() => {
    if (!hasPairingSignIn()) return setPaired({ integrations: [], devices: null });
    srv.pairedIntegrations().then(
      (v) => {
        if (!live.current) return;
        const r = (v ?? {}) as { integrations?: unknown; devices?: unknown };
        setPaired({
          integrations: Array.isArray(r.integrations) ? r.integrations.filter((x): x is string => typeof x === "string") : [],
          devices: Array.isArray(r.devices) ? (r.devices as PairedDevice[]) : null,
        });
      },
      () => {},
    );
  }, []);
  useEffect(load, [load, signedIn]);
  useRefreshWhileShown(load);
  return (
    <SetCard id="integrations" title="Tool integrations">
      <p className="set-caption">
        Pair external tools so they can act on your studio server as you — hold a code once, and the tool keeps its own key from then
        on.
      </p>
      {!signedIn && (
        <p className="set-caption">
          Pairing codes are tied to your studio account. Sign in to your team server first (My Profile → Sign in), then pair a tool
          below.
        </p>
      )}
      {tools.map((t) =>
        t.live ? (
          <ToolCard key={t.id} tool={t} signedIn={signedIn} paired={paired} reload={load} />
        ) : (
          <div key={t.id} className="set-subcard" aria-label={t.label} role="group">
            <h4>{t.label}</h4>
            <StatusRow dot="off" label={t.label}>
              <span className="set-pill">Coming soon</span>
            </StatusRow>
            <p className="set-caption">
              Pairing for {t.label} is on the way. It’ll work just like the tools above — hold a one-time code once, and it keeps its own
              key.
            </p>
          </div>
        ),
      )}
    </SetCard>
  );
}

const dateText = (v: unknown) => {
  const d = new Date(v as string | number);
  return Number.isNaN(d.getTime()) ? "" : formatDate(d);
};

function ToolCard(props: { tool: (typeof tools)[number]; signedIn: boolean; paired: Paired; reload: () => void }) {
  const { tool, signedIn, paired } = props;
  const [now, setNow] = useState(Date.now());
  const [code, setCode] = useState<{ code: string; expiresAt: number } | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const state = pairingState(tool.id, paired, now);
  const isPaired = state !== "unpaired";
  useEffect(() => {
    if (!signedIn) {
      setCode(null);
      setError(null);
      setNote(null);
    }
  }, [signedIn]);
  useEffect(() => {
    if (isPaired) {
      setCode(null);
      setError(null);
    }
  }, [isPaired]);
  // Each read of the paired list is judged at the time it arrives, so a
  // device that goes quiet while the card stays open turns stale.
  useEffect(() => setNow(Date.now()), [paired]);
  useEffect(() => {
    if (!code) return;
    const t = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(t);
  }, [code]);
  const devices = (paired.devices ?? []).filter((d) => d.integration === tool.id);
  const newest = devices.reduce<number | null>((m, d) => (typeof d.lastSeenAt === "number" && (m === null || d.lastSeenAt > m) ? d.lastSeenAt : m), null);
  const labels: Record<string, string> = {
    unpaired: "Not paired",
    paired: "Paired",
    connected: "Paired — connected",
    stale: `Paired — not connected · last seen ${agoText(newest, now)}`,
  };
  const dot: Dot = signedIn ? pairingDot(state) : "off";
  const left = code ? code.expiresAt - now : 0;
  const expired = code !== null && left <= 0;

  const start = async () => {
    setBusy("pair");
    setError(null);
    try {
      const r = (await srv.pairStart(tool.id)) as { code?: unknown; expiresAt?: unknown };
      setCode({ code: String(r?.code ?? ""), expiresAt: Number(r?.expiresAt ?? 0) });
      setNow(Date.now());
    } catch (e) {
      setError(`Couldn’t start pairing: ${messageOf(e)}`);
    } finally {
      setBusy(null);
    }
  };
  const unpair = async () => {
    setBusy("unpair");
    setError(null);
    try {
      await srv.unpairIntegration(tool.id);
      setNote(`Unpaired ${tool.label}`);
      props.reload();
    } catch (e) {
      setError(`Couldn’t unpair: ${messageOf(e)}`);
    } finally {
      setBusy(null);
    }
  };
  const revoke = async (d: PairedDevice) => {
    setBusy(`revoke:${d.sessionId}`);
    setError(null);
    try {
      await srv.pairRevoke(d.sessionId);
      setNote(`Revoked ${d.deviceName || "an unnamed device"}`);
      props.reload();
    } catch (e) {
      setError(`Couldn’t revoke: ${messageOf(e)}`);
    } finally {
      setBusy(null);
    }
  };

  return (
    <div className="set-subcard" role="group" aria-label={tool.label}>
      <h4>{tool.label}</h4>
      <StatusRow dot={dot} label={signedIn ? labels[state] : "Not signed in"}>
        {signedIn && isPaired && (
          <button type="button" className="set-link" disabled={busy !== null} onClick={() => void unpair()}>
            {busy === "unpair" ? "Unpairing…" : "Unpair"}
          </button>
        )}
        {signedIn && !isPaired && (
          <button type="button" className="set-link" disabled={busy !== null} onClick={() => void start()}>
            {busy === "pair" ? "Pairing…" : code ? "New code" : "Pair"}
          </button>
        )}
      </StatusRow>
      {signedIn && isPaired && (
        <>
          <p className="set-caption">
            {tool.label} is paired and can act on your studio server as you. Unpair to revoke its key — you can pair it again any time.
          </p>
          {state === "stale" && (
            <p className="set-caption">
              Not connected only means {tool.label} hasn’t talked to the server in the last few minutes — open it to reconnect. There’s
              no need to pair again.
            </p>
          )}
          {devices.length > 0 && (
            <>
              <h5 className="set-list-title">Paired devices</h5>
              <ul className="set-rows">
                {devices.map((d) => (
                  <li key={d.sessionId} className="set-row">
                    <div className="set-row__text">
                      <div className="set-row__label">{d.deviceName || "Unnamed device"}</div>
                      <div className="set-row__hint">
                        Last seen {agoText(d.lastSeenAt, now)} · paired {dateText(d.createdAt)}
                      </div>
                    </div>
                    <button type="button" className="set-link" disabled={busy !== null} onClick={() => void revoke(d)}>
                      {busy === `revoke:${d.sessionId}` ? "Revoking…" : "Revoke"}
                    </button>
                  </li>
                ))}
              </ul>
              <p className="set-caption">Revoke signs out just that device; Unpair above signs out every {tool.label} install of yours.</p>
            </>
          )}
        </>
      )}
      {signedIn && !isPaired && !code && (
        <p className="set-caption">
          Pair {tool.label} generates a one-time code. {tool.instruction} The tool then keeps its own key — you won’t need the code again.
        </p>
      )}
      {signedIn && !isPaired && code && (
        <div className="set-code">
          <div className={`set-code__digits ${expired ? "set-code__digits--expired" : ""}`} aria-label={`Pairing code ${code.code.split("").join(" ")}`}>
            {code.code}
          </div>
          <p className="set-caption">{expired ? "This code has expired — generate a new one." : `Expires in ${countdownText(left)}`}</p>
          <CopyButton text={code.code} disabled={expired} />
          <p className="set-caption">{tool.instruction}</p>
          {!expired && (
            <button type="button" className="set-link" onClick={props.reload}>
              I’ve paired — refresh
            </button>
          )}
          <p className="set-caption">
            Codes last 5 minutes and work once. {tool.label} stays paired until you unpair it here or sign the tool out from inside{" "}
            {tool.label} — or an admin disables your account.
          </p>
        </div>
      )}
      {note && <p className="set-note">{note}</p>}
      {error && <p className="set-error">{error}</p>}
    </div>
  );
}

// ---- agent access

interface McpStatus {
  enabled: boolean;
  listening: boolean;
  signedIn: boolean;
  port: number;
  discoveryFile: string;
}

function useAnySignIn(): number {
  const [n, setN] = useState(0);
  useEffect(() => {
    const bump = () => setN((x) => x + 1);
    const offs = [onLogin(bump), onLogout(bump), onFileServerChange(bump), cloudSession.subscribe(bump)];
    return () => offs.forEach((f) => f());
  }, []);
  return n;
}

function AgentAccess() {
  const bridge = hasEngine();
  const signIns = useAnySignIn();
  const [status, setStatus] = useState<McpStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copyError, setCopyError] = useState<string | null>(null);
  const live = useRef(true);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(
    () => () => {
      live.current = false;
      timers.current.forEach(clearTimeout);
    },
    [],
  );
  const read = useCallback(() => {
    if (!hasEngine()) return;
    api.agentMcp.status().then(
      (v) => live.current && setStatus(v as McpStatus),
      () => live.current && setStatus(null),
    );
  }, []);
  useEffect(read, [read, signIns]);
  useRefreshWhileShown(read, bridge);

  const toggle = async () => {
    if (!status) return;
    setBusy(true);
    setError(null);
    try {
      const next = await api.agentMcp.setEnabled(!status.enabled);
      if (live.current && next && typeof next === "object") setStatus(next as McpStatus);
      timers.current.push(setTimeout(read, 900), setTimeout(read, 2500));
    } catch (e) {
      if (live.current) setError(messageOf(e));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  let label: string;
  let dot: Dot = "off";
  if (!bridge) label = "Engine not available in this preview";
  else if (!status) label = "Checking…";
  else if (!status.enabled) label = "Off";
  else if (!status.signedIn) label = "On — waiting for sign-in";
  else if (!status.listening) label = "On — starting…";
  else label = `Listening on 127.0.0.1:${status.port}`;
  if (status?.enabled) dot = status.listening ? "green" : "amber";

  return (
    <SetCard id="agentaccess" title="Agent access">
      <StatusRow dot={dot} label={label}>
        {bridge && (
          <button type="button" className="set-link" disabled={busy || !status} onClick={() => void toggle()}>
            {busy ? "Working…" : status?.enabled ? "Turn off" : "Turn on"}
          </button>
        )}
      </StatusRow>
      {error && <p className="set-error">{error}</p>}
      <p className="set-caption">
        When on, an AI agent on this machine (Claude Code or Claude Desktop) can connect to Tovel and work as you — same account, same
        permissions, nothing more. The connection stays on this computer, needs a per-launch key, and shuts off when you sign out or
        your account is disabled. Every action is checked against your live sign-in (Tovel Cloud or your studio server).
      </p>
      {status?.enabled && status.listening && (
        <div className="set-field">
          <p className="set-caption">Add Tovel to your agent's MCP servers:</p>
          {/* The copied text holds this launch's key: it is what the agent needs to connect. */}
          <CopyButton
            text={async () => String(await api.agentMcp.connectionJson())}
            label="Copy .mcp.json"
            done="Copied ✓"
            millis={2000}
            className="set-button"
            onError={setCopyError}
          />
          {copyError && <p className="set-error">{copyError}</p>}
        </div>
      )}
      {status && (
        <p className="set-caption">
          Connection file: <code>{status.discoveryFile}</code>
        </p>
      )}
      {bridge && status && !status.signedIn && (
        <p className="set-caption">
          Agent access needs you signed in (Tovel Cloud or a studio server) — the agent acts as you, so there is nothing to connect to
          while signed out.
        </p>
      )}
    </SetCard>
  );
}

// ---- company VPN

interface NetView {
  configured?: boolean;
  active?: boolean;
  enabled?: boolean;
  restartRequired?: boolean;
  status?: { state?: string; error?: { message?: string } | null; peer?: { handshakeAgeSec?: number; rxBytes?: number; txBytes?: number } | null } | null;
  summary?: { endpoint?: string; serverKeyFingerprint?: string; addresses?: string[]; allowedIPs?: string[]; hasPresharedKey?: boolean } | null;
}

const stateLabels: Record<string, string> = {
  off: "Off",
  starting: "Connecting…",
  connected: "Connected",
  reconnecting: "Reconnecting…",
  blocked: "Not connected — company traffic is blocked",
};

const isView = (v: unknown): v is NetView => !!v && typeof v === "object" && "configured" in (v as object);

function CompanyVpn() {
  const bridge = hasEngine();
  const view = useCell(netView) as NetView | null;
  const proof = useCell(gatewayProof);
  const [deleteFile, setDeleteFile] = useState(true);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    if (bridge && netView.get() === null) void api.net.status().then(applyNetView, () => {});
  }, [bridge]);

  const run = async (name: string, fn: () => Promise<unknown>) => {
    setBusy(name);
    setError(null);
    setNote(null);
    try {
      const r = await fn();
      if (isView(r)) applyNetView(r);
      return r;
    } catch (e) {
      setError(messageOf(e));
      return undefined;
    } finally {
      setBusy(null);
    }
  };
  const importConf = async () => {
    const r = (await run("import", () => api.net.importConf(deleteFile))) as { view?: unknown; warnings?: unknown } | null | undefined;
    if (!r) return;
    if (isView(r.view)) applyNetView(r.view);
    const warnings = Array.isArray(r.warnings) ? r.warnings.map(String) : [];
    if (warnings.length) setNote(`Imported. Ignored from the file: ${warnings.join("; ")}.`);
  };
  const remove = () => {
    if (!window.confirm("Remove this device's company VPN config? You'll need the file from your admin to set it up again.")) return;
    void run("remove", () => api.net.removeConf());
  };

  let body;
  if (!bridge) body = <p className="set-caption">Engine not available in this preview.</p>;
  else if (!view) body = <p className="set-muted">Checking…</p>;
  else {
    const st = view.status?.state ?? "off";
    const on = view.active === true && view.enabled === true;
    const dot: Dot = st === "connected" ? "green" : st === "blocked" ? "red" : on ? "amber" : "off";
    const s = view.summary;
    const peer = view.status?.peer;
    body = (
      <>
        {!view.configured && (
          <>
            <p className="set-caption">
              Reach the studio server from home or on the road. Only Tovel's studio traffic goes through the VPN — your other apps, browser
              and internet stay exactly as they are. Ask your admin for this device's VPN file (a <code>.conf</code>), then import it here.
            </p>
            <label className="set-check">
              <input type="checkbox" checked={deleteFile} onChange={(e) => setDeleteFile(e.target.checked)} />
              Delete the file after importing (its key is stored safely in your system key store)
            </label>
            <button type="button" className="set-button" disabled={busy !== null} onClick={() => void importConf()}>
              {busy === "import" ? "Importing…" : "Import VPN config…"}
            </button>
          </>
        )}
        {view.configured && view.restartRequired && (
          <div className="set-status set-status--amber">
            <span>
              Restart the app to finish {view.active ? "removing" : "setting up"} the company VPN
            </span>
            <span className="set-status__spacer" />
            <button type="button" className="set-link" onClick={() => void api.net.restart().catch((e) => setError(messageOf(e)))}>
              Restart now
            </button>
          </div>
        )}
        {view.configured && !view.restartRequired && (
          <>
            <StatusRow dot={dot} label={stateLabels[st] ?? st}>
              <button
                type="button"
                className="set-link"
                disabled={busy !== null || view.active !== true}
                onClick={() => void run("toggle", () => api.net.setEnabled(!view.enabled))}
              >
                {busy === "toggle" ? "Working…" : view.enabled ? "Turn off" : "Turn on"}
              </button>
            </StatusRow>
            {on && view.status?.error?.message && <p className="set-error">{view.status.error.message}</p>}
            {on && st !== "connected" && <p className="set-caption">In the office? Turn Company VPN off — you don't need it there.</p>}
            {on && proof === false && (
              <p className="set-caption">
                Tovel couldn't confirm its window traffic goes through the VPN, so studio requests from the window are blocked for safety.
                Restart Tovel; if it keeps happening, tell your admin.
              </p>
            )}
          </>
        )}
        {view.configured && s && (
          <>
            <h4 className="set-list-title">This device's VPN config</h4>
            <dl className="set-facts">
              <dt>VPN server</dt>
              <dd>{s.endpoint}</dd>
              <dt>Server key</dt>
              <dd>{s.serverKeyFingerprint}…</dd>
              <dt>This device</dt>
              <dd>{(s.addresses ?? []).join(", ")}</dd>
              <dt>Company network</dt>
              <dd>{(s.allowedIPs ?? []).join(", ")}</dd>
              <dt>Pre-shared key</dt>
              <dd>{s.hasPresharedKey ? "Yes" : "No"}</dd>
              {peer && (
                <>
                  <dt>Last handshake</dt>
                  <dd>{handshakeText(Number(peer.handshakeAgeSec ?? 0))}</dd>
                  <dt>Traffic</dt>
                  <dd>
                    {bytesText(peer.rxBytes)} in · {bytesText(peer.txBytes)} out
                  </dd>
                </>
              )}
            </dl>
          </>
        )}
        {view.configured && (
          <div className="set-buttons">
            <button type="button" className="set-button" disabled={busy !== null} onClick={() => void importConf()}>
              {busy === "import" ? "Importing…" : "Replace config…"}
            </button>
            <button type="button" className="set-button set-button--danger" disabled={busy !== null} onClick={remove}>
              Remove
            </button>
          </div>
        )}
        {note && <p className="set-note">{note}</p>}
        {error && <p className="set-error">{error}</p>}
      </>
    );
  }
  return (
    <SetCard id="studiovpn" title="Company VPN">
      {body}
    </SetCard>
  );
}

// ---- local chips

interface SideChip {
  id: string;
  version?: string;
  status?: string;
  reason?: string | null;
  manifest?: { label?: string; icon?: string } | null;
  sideload?: boolean;
}

const sideloadKey = "tovel.sideload.enabled";
// Drops a chip from the side-load enabled list without sending the active set.
function forgetSideloaded(id: string) {
  setKey(sideloadKey, JSON.stringify(sideloadEnabled().filter((x) => x !== id)));
}

function LocalChips() {
  const bridge = hasEngine();
  const [chips, setChips] = useState<SideChip[]>([]);
  const [enabled, setEnabled] = useState<string[]>(sideloadEnabled);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const file = useRef<HTMLInputElement | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);
  const load = useCallback(() => {
    setEnabled(sideloadEnabled());
    if (!hasEngine()) return setChips([]);
    api.plugins.getState().then(
      (v) => live.current && setChips((Array.isArray(v) ? (v as SideChip[]) : []).filter((c) => c.sideload === true)),
      () => live.current && setChips([]),
    );
  }, []);
  useEffect(load, [load]);

  const add = async (f: File) => {
    setBusy(true);
    setError(null);
    try {
      const bytes = new Uint8Array(await f.arrayBuffer());
      const r = (await api.plugins.sideload(bytes)) as { id?: unknown } | null;
      if (r && typeof r.id === "string") setSideloadEnabled(r.id, true);
      load();
    } catch (e) {
      if (live.current) setError(`Couldn’t add that chip: ${messageOf(e)}`);
    } finally {
      if (live.current) setBusy(false);
    }
  };
  const remove = async (c: SideChip, label: string) => {
    if (!window.confirm(`Remove the local chip “${label}”? It will be uninstalled from this machine.`)) return;
    setBusy(true);
    setError(null);
    try {
      forgetSideloaded(c.id);
      await api.plugins.removeSideloaded(c.id);
      load();
    } catch (e) {
      if (live.current) setError(messageOf(e));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  return (
    <SetCard id="localchips" title="Local chips">
      <p className="set-caption">
        Install a chip from a <code>.chip</code> file to use on this machine only. Local chips are never uploaded to your team server or
        shared with anyone else.
      </p>
      <button type="button" className="set-button" disabled={busy || !bridge} onClick={() => file.current?.click()}>
        {busy ? "Working…" : "Add a local chip…"}
      </button>
      <input
        ref={file}
        type="file"
        accept=".chip"
        hidden
        aria-label="Chip file"
        onChange={(e) => {
          const f = e.target.files?.[0];
          e.target.value = "";
          if (f) void add(f);
        }}
      />
      {!bridge && <p className="set-caption">Sideloading a chip needs the desktop app.</p>}
      {chips.length === 0 ? (
        <p className="set-muted">No local chips yet.</p>
      ) : (
        <ul className="set-rows">
          {chips.map((c) => {
            const label = c.manifest?.label || c.id;
            const icon = c.manifest?.icon && knownIcons.has(c.manifest.icon) ? c.manifest.icon : "squareStack3d";
            const ok = c.status === "ok";
            return (
              <li key={c.id} className="set-row">
                <Icon name={icon} size={20} />
                <div className="set-row__text">
                  <div className="set-row__label">
                    {label} <span className="set-muted">{c.version}</span>
                  </div>
                  <div className="set-row__hint">{ok ? "Local only — on this machine." : c.reason || c.status}</div>
                </div>
                {ok && (
                  <Switch
                    aria-label={`Use ${label}`}
                    isSelected={enabled.includes(c.id)}
                    onChange={(on) => {
                      setSideloadEnabled(c.id, on);
                      setEnabled(sideloadEnabled());
                    }}
                  />
                )}
                <button type="button" className="set-link" disabled={busy} onClick={() => void remove(c, label)}>
                  Remove
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {error && <p className="set-error">{error}</p>}
    </SetCard>
  );
}
