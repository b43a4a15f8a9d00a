// About: the app's version with its update state, and this computer's
// hardware.
import { useEffect, useRef, useState } from "react";
import { api } from "../../shell/engine-api";
import { hasEngine } from "../../shell/engine";
import { requestUpdateCheck, requestUpdateInstall, updateErrorText, updateState } from "../../shell/app-update";
import { server } from "../../shell/cloud-adapters";
import { isLoggedIn } from "../../shell/server-client";
import { useCell } from "../../sdk/kit/use-store";
import { CopyButton, SetCard, StatusRow } from "./cards";
import { gigabytesText, lastCheckedText, releaseNotes } from "./texts";

export function AboutPane(props: { version: string }) {
  return (
    <>
      <UpdatesCard version={props.version} />
      <DeviceCard />
    </>
  );
}

function useNow(every = 30_000) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), every);
    return () => clearInterval(t);
  }, [every]);
  return now;
}

function Notes(props: { text?: string }) {
  const pieces = releaseNotes(props.text);
  if (pieces.length === 0) return null;
  if (pieces.length === 1) return <p className="set-notes">{pieces[0]}</p>;
  return (
    <ul className="set-notes">
      {pieces.map((p, i) => (
        <li key={i}>{p}</li>
      ))}
    </ul>
  );
}

function UpdatesCard(props: { version: string }) {
  const s = useCell(updateState);
  const now = Math.max(useNow(), s.lastCheckedMs ?? 0);
  const when = lastCheckedText(s.lastCheckedMs, now);
  const v = s.available?.version;
  const working = s.phase === "checking" || s.phase === "downloading" || s.phase === "installing";
  const buttonText = s.phase === "checking" ? "Checking…" : s.phase === "downloading" ? "Downloading…" : s.phase === "installing" ? "Updating…" : "Check now";
  const pct = s.progress.total ? Math.min(100, Math.round((s.progress.downloaded / s.progress.total) * 100)) : null;
  return (
    <SetCard id="updates" title="App version">
      <StatusRow dot={s.phase === "error" || s.off ? "off" : "green"} label={`Tovel ${props.version}`}>
        <button type="button" className="set-link" disabled={working} onClick={() => void requestUpdateCheck()}>
          {buttonText}
        </button>
      </StatusRow>
      {s.phase === "ready" && s.available && (
        <>
          <p className="set-caption">Tovel {v} is ready to install.</p>
          <Notes text={s.available.notes} />
          <button type="button" className="set-button" onClick={() => void requestUpdateInstall()}>
            Restart to install
          </button>
        </>
      )}
      {s.phase === "installing" && (
        <div className="set-progress">
          <span className="set-spinner" aria-hidden="true" />
          <p>Updating Tovel{v ? ` to ${v}` : ""}…</p>
          <p className="set-caption">Installing. Tovel will restart automatically — this can take a few seconds.</p>
        </div>
      )}
      {s.phase === "downloading" && (
        <div className="set-progress">
          <span className="set-spinner" aria-hidden="true" />
          <p>Downloading Tovel {v}…</p>
          {pct !== null && (
            <>
              <span className="set-pct">{pct}%</span>
              <div className="set-bar" role="progressbar" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
                <div style={{ width: `${pct}%` }} />
              </div>
            </>
          )}
        </div>
      )}
      {s.phase === "error" && <p className="set-error">Couldn’t check for updates: {updateErrorText(s.error ?? "")}</p>}
      <p className="set-caption">
        {s.off ?? (s.phase === "upToDate" ? `You’re up to date. Last checked ${when}.` : `The app updates itself. Last checked ${when}.`)}
      </p>
    </SetCard>
  );
}

interface Profile {
  hostname?: string;
  os?: string;
  cpu?: { name?: string; coresPhysical?: number; coresLogical?: number };
  memory?: { modules?: { capacityBytes?: number; speedMhz?: number }[]; totalBytes?: number };
  gpus?: { isReal?: boolean; name?: string; vendor?: string; vramBytes?: number; driverVersion?: string }[];
  cudaVersion?: string | null;
  motherboard?: { manufacturer?: string; product?: string; biosVersion?: string };
  network?: { kind?: string; name?: string; mac?: string }[];
}

// Each profile shown also goes to the team server when a session exists.
function tellServer(p: unknown) {
  if (!isLoggedIn()) return;
  void (server as unknown as { updateMyDevice(p: unknown): Promise<unknown> }).updateMyDevice(p).catch(() => {});
}

function rows(p: Profile): { label: string; value: string; hint?: string }[] {
  const out: { label: string; value: string; hint?: string }[] = [];
  out.push({ label: "Computer", value: p.hostname ?? "", hint: p.os });
  const cpu = p.cpu ?? {};
  out.push({
    label: "Processor",
    value: cpu.name ?? "",
    hint: typeof cpu.coresPhysical === "number" ? `${cpu.coresPhysical} cores · ${cpu.coresLogical ?? "?"} threads` : undefined,
  });
  const modules = p.memory?.modules ?? [];
  const sum = modules.reduce((n, m) => n + (typeof m.capacityBytes === "number" && m.capacityBytes > 0 ? m.capacityBytes : 0), 0);
  out.push({
    label: "Memory",
    value: gigabytesText(sum > 0 ? sum : p.memory?.totalBytes) ?? "",
    hint: modules.length
      ? modules.map((m) => `${gigabytesText(m.capacityBytes) ?? "?"}${typeof m.speedMhz === "number" && m.speedMhz > 0 ? ` @ ${m.speedMhz}MHz` : ""}`).join(" + ")
      : undefined,
  });
  for (const g of p.gpus ?? []) {
    const hint = [g.isReal ? g.vendor?.toUpperCase() : "not a physical card", gigabytesText(g.vramBytes), g.driverVersion ? `driver ${g.driverVersion}` : null]
      .filter((x): x is string => !!x)
      .join(" · ");
    out.push({ label: g.isReal ? "Graphics" : "Virtual display", value: g.name ?? "", hint });
  }
  if (p.cudaVersion) out.push({ label: "CUDA", value: p.cudaVersion, hint: "NVIDIA runtime version" });
  const mb = p.motherboard ?? {};
  out.push({
    label: "Motherboard",
    value: [mb.manufacturer, mb.product].filter(Boolean).join(" "),
    hint: mb.biosVersion ? `BIOS ${mb.biosVersion}` : undefined,
  });
  for (const n of p.network ?? []) {
    out.push({ label: n.kind === "wifi" ? "Wi-Fi" : n.kind === "ethernet" ? "Network" : "Adapter", value: n.name ?? "", hint: n.mac });
  }
  return out;
}

function DeviceCard() {
  const bridge = hasEngine();
  const [profile, setProfile] = useState<Profile | null>(null);
  const [reading, setReading] = useState(false);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);
  useEffect(() => {
    if (!bridge) return;
    api.device.profile().then(
      (p) => {
        if (!live.current) return;
        setProfile((p ?? {}) as Profile);
        tellServer(p);
      },
      () => {},
    );
  }, [bridge]);
  const refresh = async () => {
    setReading(true);
    try {
      const p = await api.device.refresh();
      if (live.current) setProfile((p ?? {}) as Profile);
      tellServer(p);
    } catch {
      // the shown profile stays
    } finally {
      if (live.current) setReading(false);
    }
  };
  return (
    <SetCard id="device" title="This machine">
      {!bridge && <p className="set-caption">Hardware details are only available in the desktop app.</p>}
      {bridge && !profile && <p className="set-muted">Reading hardware…</p>}
      {bridge && profile && (
        <>
          <dl className="set-facts set-facts--hw">
            {rows(profile).map((r, i) => (
              <div key={i} className="set-fact">
                <dt>{r.label}</dt>
                <dd>
                  <code>{r.value || "Unknown"}</code>
                  {r.hint && <span className="set-fact__hint">{r.hint}</span>}
                </dd>
              </div>
            ))}
          </dl>
          <div className="set-buttons">
            <button type="button" className="set-button" disabled={reading} onClick={() => void refresh()}>
              {reading ? "Reading…" : "Refresh"}
            </button>
            <CopyButton text={JSON.stringify(profile, null, 2)} label="Copy specs" done="Copied ✓" millis={2000} className="set-button" />
          </div>
        </>
      )}
    </SetCard>
  );
}
