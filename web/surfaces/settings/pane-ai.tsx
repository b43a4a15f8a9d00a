// AI assistants: the connector address and the steps to connect an outside
// assistant to the person's cloud account, and the assistants connected.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { agentCloud } from "../../shell/agent-cloud";
import { useCloudSession } from "../../sdk/kit/use-store";
import { CopyButton, SetCard, StatusRow, type Dot } from "./cards";
import { lastUsedText } from "./texts";

interface AgentSettings {
  enabled: boolean;
  writesEnabled: boolean;
  connectorUrl: string | null;
  canManage: boolean;
  product: string | null;
}

function asSettings(v: unknown): AgentSettings {
  const r = (v ?? {}) as Record<string, unknown>;
  return {
    enabled: r.enabled === true,
    writesEnabled: r.writesEnabled === true,
    connectorUrl: typeof r.connectorUrl === "string" && r.connectorUrl ? r.connectorUrl : null,
    canManage: r.canManage === true,
    product: typeof r.product === "string" && r.product ? r.product : null,
  };
}

export function AiAssistantsPane() {
  const session = useCloudSession();
  const signedIn = session.status === "signedIn";
  return (
    <>
      <SetCard id="connectai" title="Connect your AI assistant">
        {/* The company's setting: another company asks again. */}
        {signedIn ? <Connect key={session.activeOrgId ?? ""} /> : <p className="set-caption">Sign in to Tovel Cloud to connect ChatGPT or Claude to your account.</p>}
      </SetCard>
      {signedIn && (
        <SetCard id="aiapps" title="Connected assistants">
          <ConnectedApps />
        </SetCard>
      )}
    </>
  );
}

const B = (props: { children: ReactNode }) => <strong>{props.children}</strong>;

function steps(tab: string, name: string): ReactNode[] {
  const last = (
    <>
      A {name} page opens. Enter your email, type the code we send you, pick your company, then <B>Allow</B>.
    </>
  );
  if (tab === "claude") {
    return [
      <>
        In Claude, open <B>Settings › Connectors</B> and choose <B>Add custom connector</B>.
      </>,
      <>
        Name it <B>{name}</B>, paste the address above, then <B>Add</B> and <B>Connect</B>.
      </>,
      last,
    ];
  }
  if (tab === "chatgpt") {
    return [
      <>
        In ChatGPT, open <B>Settings › Apps &amp; Connectors › Advanced</B> and turn on <B>Developer mode</B>.
      </>,
      <>
        Choose <B>Create</B>. Name it <B>{name}</B>, paste the address above, set Authentication to <B>OAuth</B>.
      </>,
      <>
        In a chat, pick <B>Developer mode</B> from the <B>+</B> menu and switch {name} on.
      </>,
      last,
    ];
  }
  return [
    <>
      Any assistant that takes a custom <B>MCP connector</B> with sign-in (OAuth) works.
    </>,
    <>Add a connector and paste the address above. Leave client ID and secret empty.</>,
    last,
  ];
}

function Connect() {
  const [settings, setSettings] = useState<AgentSettings | null>(null);
  const [failed, setFailed] = useState(false);
  const [tab, setTab] = useState("claude");
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);
  const ask = useCallback(() => {
    setFailed(false);
    setSettings(null);
    agentCloud.settings().then(
      (v) => live.current && setSettings(asSettings(v)),
      () => live.current && setFailed(true),
    );
  }, []);
  useEffect(ask, [ask]);

  let badge: [string, Dot];
  if (failed) badge = ["Couldn't check", "off"];
  else if (!settings) badge = ["Checking…", "off"];
  else if (settings.enabled && settings.writesEnabled) badge = ["Allowed", "green"];
  else if (settings.enabled) badge = ["Allowed · read only", "amber"];
  else badge = ["Off for your company", "off"];
  const name = settings?.product ?? "Tovel";

  return (
    <>
      <StatusRow dot={badge[1]} label={badge[0]} />
      <p className="set-hero">Use {name} from ChatGPT or Claude</p>
      <p className="set-caption">Ask about your tasks, Wiki, colleagues and HR policies in plain words. Your assistant signs in as you.</p>
      {failed && (
        <p className="set-caption">
          We couldn't check your company's setting.{" "}
          <button type="button" className="set-link" onClick={ask}>
            Try again
          </button>
        </p>
      )}
      {settings && !settings.enabled && (
        <p className="set-caption">
          {settings.canManage
            ? "AI assistants are off. Turn them on in Company Admin › Roles & access › AI assistants, then come back here."
            : "AI assistants are off for your company. Ask a company admin to allow them."}
        </p>
      )}
      {settings?.enabled && !settings.connectorUrl && <p className="set-caption">The connector address isn't set up yet. Contact support.</p>}
      {settings?.enabled && settings.connectorUrl && (
        <>
          <label className="set-field__label" htmlFor="set-connector">
            Connector address
          </label>
          <div className="set-copy-field">
            <input id="set-connector" readOnly value={settings.connectorUrl} onFocus={(e) => e.currentTarget.select()} />
            <CopyButton text={settings.connectorUrl} millis={2000} />
          </div>
          <div className="set-seg" role="tablist" aria-label="Assistant">
            {[
              ["claude", "Claude"],
              ["chatgpt", "ChatGPT"],
              ["other", "Other"],
            ].map(([id, label]) => (
              <button key={id} type="button" role="tab" className="set-seg__item" aria-selected={tab === id} onClick={() => setTab(id)}>
                {label}
              </button>
            ))}
          </div>
          <ol className="set-steps">
            {steps(tab, name).map((s, i) => (
              <li key={i}>{s}</li>
            ))}
          </ol>
        </>
      )}
      <ul className="set-promises">
        <li>Sees only what you can see</li>
        <li>Never sees payslips, reviews or personal HR details</li>
        <li>No password or key to copy</li>
      </ul>
    </>
  );
}

interface MyApp {
  clientId: string;
  app: string;
  company?: { name?: string } | null;
  lastUsed?: string | null;
}

function ConnectedApps() {
  const [apps, setApps] = useState<MyApp[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);
  const load = useCallback(() => {
    agentCloud.myApps().then(
      (v) => {
        if (!live.current) return;
        setError(null);
        setApps(Array.isArray(v) ? (v as MyApp[]) : []);
      },
      () => live.current && setError("Couldn't load your connected assistants. Try again in a moment."),
    );
  }, []);
  useEffect(load, [load]);

  const revoke = async (a: MyApp) => {
    setBusy(a.clientId);
    try {
      await agentCloud.revokeMine(a.clientId);
      setAsking(null);
      load();
    } catch {
      if (live.current) setError(`Couldn't disconnect ${a.app}. Try again.`);
    } finally {
      if (live.current) setBusy(null);
    }
  };

  if (apps === null && !error) return <p className="set-muted">Loading…</p>;
  return (
    <>
      {apps !== null && apps.length === 0 && (
        <>
          <p className="set-row__label">No assistants connected yet</p>
          <p className="set-caption">Once you allow one, it shows here and you can disconnect it at any time.</p>
        </>
      )}
      {apps !== null && apps.length > 0 && (
        <ul className="set-rows">
          {apps.map((a) => (
            <li key={a.clientId} className="set-row">
              <span className="set-monogram" aria-hidden="true">
                {(a.app ?? "").trim().charAt(0).toUpperCase() || "?"}
              </span>
              <div className="set-row__text">
                <div className="set-row__label">{a.app}</div>
                <div className="set-row__hint">
                  {a.company?.name || "No company picked"} · last used {lastUsedText(a.lastUsed)}
                </div>
                {asking === a.clientId && (
                  <div className="set-confirm">
                    <span>Disconnect {a.app}? It stops at once and would have to ask you to sign in again.</span>
                    <button type="button" autoFocus disabled={busy !== null} onClick={() => setAsking(null)}>
                      Cancel
                    </button>
                    <button type="button" className="set-button--danger" disabled={busy !== null} onClick={() => void revoke(a)}>
                      {busy === a.clientId ? "Disconnecting…" : "Disconnect"}
                    </button>
                  </div>
                )}
              </div>
              {asking !== a.clientId && (
                <button type="button" className="set-link" disabled={busy !== null} onClick={() => setAsking(a.clientId)}>
                  Disconnect
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {error && <p className="set-error">{error}</p>}
    </>
  );
}
