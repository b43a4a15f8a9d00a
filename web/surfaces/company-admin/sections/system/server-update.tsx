// Updating the team server over SSH from this desktop: the deploy targets,
// Tovel's own SSH key, a target's state, and adoption, installation and
// rollback with a live log of the back end's progress.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { hasEngine } from "../../../../shell/engine";
import { api as engine } from "../../../../shell/engine-api";
import { defaultServerUrl } from "../../../../shell/config";
import { showNotice } from "../../../../shell/notice";
import { copyText } from "../../people";
import { SectionHeader } from "../../parts";
import { Tile } from "./app-update";
import { Field } from "./field";
import {
  appendProgress,
  authorizeCommand,
  digitsOnly,
  newTarget,
  progressLine,
  progressOf,
  sizeText,
  statusOf,
  targetsOf,
  type DeployTarget,
  type HostStatus,
  type ProgressEntry,
} from "./rules";

const CANCELLED = "Cancelled.";

// Every deploy command goes through here: a failure toasts its message
// (a dismissed confirmation says "Cancelled." and stays quiet) and the
// action does nothing more.
export async function deployCall<T>(run: () => Promise<T>): Promise<{ ok: true; value: T } | { ok: false; message: string }> {
  try {
    return { ok: true, value: await run() };
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    if (message !== CANCELLED) showNotice(message);
    return { ok: false, message };
  }
}

// The log of each target, outside the view's state: a progress event
// redraws the log alone, not the whole view.
class DeployLogs {
  private logs = new Map<string, ProgressEntry[]>();
  private listeners = new Set<() => void>();
  private static readonly none: ProgressEntry[] = [];
  subscribe = (f: () => void) => {
    this.listeners.add(f);
    return () => void this.listeners.delete(f);
  };
  get = (targetId: string) => this.logs.get(targetId) ?? DeployLogs.none;
  add(e: ProgressEntry) {
    this.logs.set(e.targetId, appendProgress(this.get(e.targetId), e));
    this.listeners.forEach((f) => f());
  }
  clear(targetId: string) {
    this.logs.set(targetId, DeployLogs.none);
    this.listeners.forEach((f) => f());
  }
}

interface PickedImage {
  name: string;
  tag: string;
  size: number;
}

export function ServerUpdateSection() {
  const desktop = hasEngine();
  // Each press of "Add server" opens the editor on a new target; while a
  // change runs it waits, as every other action does.
  const [adds, setAdds] = useState(0);
  const [running, setRunning] = useState(false);
  return (
    <section aria-label="Server update">
      <SectionHeader
        eyebrow="Team server · over SSH from this desktop"
        title="Server Update"
        actions={
          <button type="button" className="btn" disabled={!desktop || running} onClick={() => setAdds((n) => n + 1)}>
            Add server
          </button>
        }
      />
      <p>
        Install a new tovel-server build on a team server. Tovel uploads the image, backs up the databases, switches the container and checks the
        server answers on the new version. If it doesn't, Tovel puts the databases and the old version back on its own.
      </p>
      {desktop ? <Deployer adds={adds} onRunning={setRunning} /> : <p className="studioadmin-note">Server Update needs the desktop app.</p>}
    </section>
  );
}

type Editing = { target: DeployTarget; isNew: boolean } | null;

function Deployer(props: { adds: number; onRunning: (running: boolean) => void }) {
  const [targets, setTargets] = useState<DeployTarget[] | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [key, setKey] = useState<string | null | undefined>(undefined);
  const [editing, setEditing] = useState<Editing>(null);
  const [creatingKey, setCreatingKey] = useState(false);
  const [status, setStatus] = useState<HostStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [picked, setPicked] = useState<PickedImage | null>(null);
  const [running, setRunning] = useState(false);
  const [logs] = useState(() => new DeployLogs());
  const live = useRef(true);
  const { onRunning } = props;
  useEffect(() => onRunning(running), [running, onRunning]);

  useEffect(() => {
    live.current = true;
    void (async () => {
      const [list, pub] = await Promise.all([deployCall(() => engine.serverDeploy.targets()), deployCall(() => engine.serverDeploy.publicKey())]);
      if (!live.current) return;
      const ts = list.ok ? targetsOf(list.value) : [];
      setTargets(ts);
      setKey(pub.ok && typeof pub.value === "string" && pub.value ? pub.value : null);
      if (ts.length > 0) setSelectedId(ts[0].id);
      else setEditing({ target: newTarget(defaultServerUrl), isNew: true });
    })();
    return () => {
      live.current = false;
    };
  }, []);

  // One listener for the view's life; entries are kept per target.
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void engine.serverDeploy
      .onProgress((payload) => {
        const e = progressOf(payload);
        if (!e) return;
        logs.add(e);
      })
      .then((f) => {
        if (gone) f();
        else off = f;
      });
    return () => {
      gone = true;
      off?.();
    };
  }, [logs]);

  useEffect(() => {
    if (props.adds > 0) setEditing({ target: newTarget(defaultServerUrl), isNew: true });
  }, [props.adds]);

  const selected = targets?.find((t) => t.id === selectedId) ?? null;

  const refresh = useCallback(async (id: string) => {
    setChecking(true);
    setStatusError(null);
    const r = await deployCall(() => engine.serverDeploy.status(id));
    if (!live.current) return;
    setChecking(false);
    if (r.ok) setStatus(statusOf(r.value));
    else {
      setStatus(null);
      setStatusError(r.message);
    }
  }, []);

  useEffect(() => {
    setStatus(null);
    setStatusError(null);
    setPicked(null);
    if (selectedId !== null && key) void refresh(selectedId);
  }, [selectedId, key, refresh]);

  const createKey = async () => {
    setCreatingKey(true);
    const r = await deployCall(() => engine.serverDeploy.createKey());
    setCreatingKey(false);
    if (r.ok && typeof r.value === "string") setKey(r.value);
  };

  const save = async (t: DeployTarget, isNew: boolean) => {
    const r = await deployCall(() => engine.serverDeploy.saveTarget(t));
    if (!r.ok) return;
    const list = targetsOf(r.value);
    setTargets(list);
    setEditing(null);
    const chosen = isNew ? list[list.length - 1] : (list.find((x) => x.id === t.id) ?? list[0]);
    setSelectedId(chosen?.id ?? null);
  };

  const remove = async (t: DeployTarget) => {
    const r = await deployCall(() => engine.serverDeploy.removeTarget(t.id));
    if (!r.ok) return;
    const list = targetsOf(r.value);
    setTargets(list);
    setSelectedId(list[0]?.id ?? null);
    if (list.length === 0) setEditing({ target: newTarget(defaultServerUrl), isNew: true });
  };

  const forgetHost = async (t: DeployTarget) => {
    const r = await deployCall(() => engine.serverDeploy.forgetHost(t.id));
    if (!r.ok) return;
    showNotice("Forgot the host key; the next connection remembers the new one.");
    await refresh(t.id);
  };

  const pickImage = async () => {
    const r = await deployCall(() => engine.serverDeploy.pickImage());
    // No answer is a closed picker: nothing picked, nothing said.
    if (!r.ok || !r.value || typeof r.value !== "object") return;
    const v = r.value as Record<string, unknown>;
    setPicked({ name: String(v.name ?? ""), tag: String(v.tag ?? ""), size: Number(v.size) || 0 });
  };

  // Adoption, installation and rollback: a fresh log, every action held,
  // the answer's success text, and the state read again at the end.
  const act = async (t: DeployTarget, run: () => Promise<unknown>, success: (answer: string) => string) => {
    setRunning(true);
    logs.clear(t.id);
    const r = await deployCall(run);
    if (r.ok) {
      showNotice(success(String(r.value ?? "")));
      setPicked(null);
    }
    if (!live.current) return;
    setRunning(false);
    await refresh(t.id);
  };

  if (targets === null || key === undefined) return <div className="surface-loading" role="status" aria-label="Loading" />;

  return (
    <>
      <KeyCard publicKey={key} target={editing?.target ?? selected} creating={creatingKey} onCreate={() => void createKey()} />
      {targets.length > 1 && !editing && (
        <Field label="Server target">
          {(c) => (
            <select {...c} value={selectedId ?? ""} disabled={running} onChange={(e) => setSelectedId(e.target.value)}>
              {targets.map((t) => (
                <option key={t.id} value={t.id} title={t.sshHost}>
                  {t.label}
                </option>
              ))}
            </select>
          )}
        </Field>
      )}
      {editing && (
        <TargetEditor
          key={editing.target.id || "new"}
          initial={editing.target}
          isNew={editing.isNew}
          onSave={(t) => void save(t, editing.isNew)}
          onCancel={() => setEditing(null)}
        />
      )}
      {key && !editing && selected && (
        <div className="studioadmin-system__panel" role="group" aria-label={selected.label}>
          <div className="studioadmin-system__tiles">
            <Tile label="Live version" value={checking && !status ? "…" : status ? (status.liveTag ?? "not answering") : statusError ? "not answering" : "…"} />
            <Tile label="Managed by Tovel" value={status ? (status.project ? "Yes" : "Not yet") : "…"} />
            <Tile label="Previous version" value={status?.prevTag ?? "—"} />
            <Tile label="Backups kept" value={status ? String(status.backups.length) : "…"} />
          </div>
          <div className="studioadmin-system__actions">
            <button type="button" className="btn" disabled={checking || running} onClick={() => void refresh(selected.id)}>
              {checking ? "Checking…" : "Refresh"}
            </button>
            <button type="button" className="btn" disabled={running} onClick={() => setEditing({ target: selected, isNew: false })}>
              Edit
            </button>
            <button type="button" className="btn" disabled={running} onClick={() => void remove(selected)}>
              Remove
            </button>
          </div>
          {statusError && (
            <div className="studioadmin-danger" role="alert">
              <span>{statusError}</span>
              {statusError.includes("identity changed") && (
                <button type="button" className="btn" disabled={running} onClick={() => void forgetHost(selected)}>
                  Forget host key
                </button>
              )}
            </div>
          )}
          {status && !status.project && (
            <div className="studioadmin-card-plain" role="group" aria-label="Set up">
              <h3>Set up</h3>
              <p>
                Tovel updates servers it manages. This moves the container you made in Container Manager into a project Tovel manages, keeping its
                image, port, data folder and settings. It's a one-time step and takes about a minute.
              </p>
              {status.legacy.length === 0 && <p>No tovel-server container was found on this host.</p>}
              {status.legacy.length > 0 && !status.compose && <p className="studioadmin-danger">Docker Compose isn't installed on this host.</p>}
              {status.legacy.map((c) => (
                <button
                  key={c.name}
                  type="button"
                  className="btn btn--primary"
                  disabled={running || !status.compose}
                  onClick={() =>
                    void act(selected, () => engine.serverDeploy.adopt(selected.id, c.name), (a) => `Tovel now manages ${selected.label} (${a})`)
                  }
                >
                  Manage {c.name} ({c.image})
                </button>
              ))}
            </div>
          )}
          {status?.project && (
            <>
              <div className="studioadmin-card-plain" role="group" aria-label="Update">
                <h3>Update</h3>
                <p>
                  A server image saved by the build (<code>tovel-server-vX.Y.Z.tar</code>). Its version is read from inside the file.
                </p>
                <button type="button" className="btn" disabled={running} onClick={() => void pickImage()}>
                  {picked ? picked.name : "Choose image…"}
                </button>
                {picked && (
                  <p>
                    {picked.tag} · {sizeText(picked.size)}
                    {status.images.includes(picked.tag) ? " · already on the host" : ""}
                    {picked.tag === status.liveTag ? " · this is the live version" : ""}
                  </p>
                )}
                <button
                  type="button"
                  className="btn btn--primary"
                  disabled={running || !picked || picked.tag === status.liveTag}
                  onClick={() => void act(selected, () => engine.serverDeploy.install(selected.id), (a) => `${selected.label} is on ${a}`)}
                >
                  {running ? "Working…" : picked ? `Update to ${picked.tag}` : "Update"}
                </button>
              </div>
              {status.prevTag && (
                <div className="studioadmin-card-plain" role="group" aria-label="Switch back">
                  <h3>Switch back</h3>
                  <p>Go back to {status.prevTag}. Data written since the update is kept.</p>
                  <button
                    type="button"
                    className="btn"
                    disabled={running}
                    onClick={() => void act(selected, () => engine.serverDeploy.rollback(selected.id), (a) => `${selected.label} is back on ${a}`)}
                  >
                    Switch back to {status.prevTag}
                  </button>
                </div>
              )}
            </>
          )}
          <DeployLog logs={logs} targetId={selected.id} />
        </div>
      )}
    </>
  );
}

function KeyCard(props: { publicKey: string | null; target: DeployTarget | null; creating: boolean; onCreate: () => void }) {
  if (!props.publicKey) {
    return (
      <div className="studioadmin-card-plain" role="group" aria-label="Connect">
        <h3>Connect</h3>
        <p>Tovel reaches the server with its own SSH key, kept only on this computer. Create it, then authorize it on the server once.</p>
        <button type="button" className="btn btn--primary" disabled={props.creating} onClick={props.onCreate}>
          {props.creating ? "Creating…" : "Create Tovel's key"}
        </button>
      </div>
    );
  }
  const command = props.target ? authorizeCommand(props.target, props.publicKey) : null;
  const copy = async (text: string) => {
    if (!(await copyText(text))) showNotice("Couldn't copy. Select the text and copy it yourself.");
  };
  return (
    <details className="studioadmin-card-plain" aria-label="Connect">
      <summary>Connect · Tovel's key is ready</summary>
      <p>
        One-time host setup: turn on SSH (DSM → Control Panel → Terminal &amp; SNMP), turn on user homes (Control Panel → User &amp; Group →
        Advanced), and let the SSH user run <code>docker</code> (a <code>docker</code> group, or passwordless <code>sudo docker</code>). Then
        authorize the key by running this once in a terminal. It asks for the host password.
      </p>
      {command && <pre className="studioadmin-system__command">{command}</pre>}
      <div className="studioadmin-system__actions">
        {command && (
          <button type="button" className="btn" onClick={() => void copy(command)}>
            Copy command
          </button>
        )}
        <button type="button" className="btn" onClick={() => void copy(props.publicKey ?? "")}>
          Copy public key
        </button>
      </div>
    </details>
  );
}

function TargetEditor(props: { initial: DeployTarget; isNew: boolean; onSave: (t: DeployTarget) => void; onCancel: () => void }) {
  const [t, setT] = useState(props.initial);
  const [port, setPort] = useState(String(props.initial.sshPort));
  const field = (label: string, k: "label" | "serverUrl" | "sshHost" | "sshUser" | "projectDir", placeholder: string) => (
    <label className="studioadmin-field">
      <span>{label}</span>
      <input value={t[k]} placeholder={placeholder} onChange={(e) => setT({ ...t, [k]: e.target.value })} />
    </label>
  );
  return (
    <form
      className="studioadmin-card-plain studioadmin-form"
      aria-label={props.isNew ? "Add a server" : `Edit ${props.initial.label}`}
      onSubmit={(e) => {
        e.preventDefault();
        props.onSave({ ...t, sshPort: Number(port) || 22 });
      }}
    >
      <h3>{props.isNew ? "Add a server" : `Edit ${props.initial.label}`}</h3>
      {field("Name", "label", "Team server")}
      {field("Server address", "serverUrl", "http://your-server:8787")}
      {field("SSH host", "sshHost", "your-server")}
      <label className="studioadmin-field">
        <span>SSH port</span>
        <input value={port} inputMode="numeric" placeholder="22" onChange={(e) => setPort(digitsOnly(e.target.value))} />
      </label>
      {field("SSH user", "sshUser", "your DSM user")}
      {field("Project folder on the host", "projectDir", "/volume1/docker/tovel-server")}
      <div className="studioadmin-system__actions">
        <button type="submit" className="btn btn--primary">
          Save
        </button>
        <button type="button" className="btn" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function DeployLog(props: { logs: DeployLogs; targetId: string }) {
  const entries = useSyncExternalStore(props.logs.subscribe, () => props.logs.get(props.targetId));
  if (entries.length === 0) return null;
  return (
    <ol className="studioadmin-system__log" aria-label="Deploy log">
      {entries.map((e, i) => (
        <li key={i} data-step={e.step}>
          <span>{progressLine(e)}</span>
          {e.total !== undefined && e.total > 0 && <progress max={e.total} value={Math.min(e.sent ?? 0, e.total)} />}
        </li>
      ))}
    </ol>
  );
}

