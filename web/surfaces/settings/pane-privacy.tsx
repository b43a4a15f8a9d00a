// Privacy & data: where the data lives, what is counted, the Trash and the
// requests waiting for a second person, the data folder, and removing the
// app's data from this computer.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../shell/engine-api";
import { hasEngine } from "../../shell/engine";
import { orgRpc } from "../../shell/cloud";
import { deviceRemoval, removeFromDevice } from "../../shell/signed-out";
import { isLoggedIn, onLogin, onLogout } from "../../shell/server-client";
import { Dialog } from "../../sdk/kit/aria";
import { useCloudSession } from "../../sdk/kit/use-store";
import { SetCard, SettingAnchor, messageOf } from "./cards";
import { erasedText, requestText, type CompanyRequest } from "./texts";

interface TrashItem {
  pluginId: string;
  what: string;
  collection: string;
  id: string;
  title: string;
  purgeAt: string;
}

// Where the company's records live: on the company server while signed in
// to one (a team-server session wins over the cloud), else in the cloud.
export const recordsHome = (onServer: boolean) => (onServer ? "on your company server" : "in Tovel Cloud");

function useOnTeamServer(): boolean {
  const [on, setOn] = useState(isLoggedIn);
  useEffect(() => {
    const again = () => setOn(isLoggedIn());
    const offs = [onLogin(again), onLogout(again)];
    return () => offs.forEach((off) => off());
  }, []);
  return on;
}

export function PrivacyPane() {
  const session = useCloudSession();
  const onServer = useOnTeamServer();
  return (
    <>
      <SetCard id="yourdata" title="Your data">
        <p className="set-banner">
          Your company's records are kept {recordsHome(onServer)}. Only people in your company can see them, and only what their
          access allows. Tovel only shares usage counts with your company's admins — see Usage data below.
        </p>
        <SettingAnchor id="datafolder">
          <div className="set-row">
            <div className="set-row__text">
              <div className="set-row__label">Data folder</div>
              <div className="set-row__hint">Where the app keeps files on this computer.</div>
            </div>
            <button type="button" className="set-link" onClick={() => void showDataFolder()}>
              Show
            </button>
          </div>
        </SettingAnchor>
      </SetCard>
      <SetCard id="usage" title="Usage data">
        <p className="set-banner">The app shares usage counts with your company's admins — never what you type or make.</p>
        <h4 className="set-list-title">What is counted</h4>
        <ul className="set-list">
          <li>
            Which chips and pages you open, and how long you actively use them. The timer pauses when the app is in the
            background or you've been away for 5 minutes.
          </li>
          <li>Which tools and buttons you use inside chips.</li>
        </ul>
        <h4 className="set-list-title">Never collected</h4>
        <ul className="set-list">
          <li>What you type or write — notes, messages or chat.</li>
          <li>File names, asset names, document titles or anything inside them.</li>
        </ul>
        <h4 className="set-list-title">Who can see it</h4>
        <ul className="set-list">
          <li>Company admins, in Company Admin → Usage — per person and per team.</li>
          <li>It is stored as daily totals with your company's data, never sent to an outside service.</li>
        </ul>
      </SetCard>
      {/* Another company is another Trash: its lists load afresh. */}
      {session.status === "signedIn" && <TrashAndRequests key={session.activeOrgId ?? ""} />}
      {hasEngine() && <ThisDevice onServer={onServer} />}
    </>
  );
}

async function showDataFolder() {
  try {
    const path = await api.opener.dataFolder();
    if (typeof path === "string" && path) await api.opener.open(path);
  } catch {
    // nothing to show
  }
}

function TrashAndRequests() {
  const [items, setItems] = useState<TrashItem[] | null>(null);
  const [days, setDays] = useState({ trash: 30, files: 90 });
  const [error, setError] = useState<string | null>(null);
  const [requests, setRequests] = useState<{ items: CompanyRequest[]; canConfirm: boolean } | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const load = useCallback(() => {
    orgRpc("chip_trash", { p_plugin: null }).then(
      (v) => {
        if (!live.current) return;
        const r = (v ?? {}) as { items?: unknown; trashDays?: unknown; fileTrashDays?: unknown };
        setItems(Array.isArray(r.items) ? (r.items as TrashItem[]) : []);
        setDays({ trash: typeof r.trashDays === "number" ? r.trashDays : 30, files: typeof r.fileTrashDays === "number" ? r.fileTrashDays : 90 });
      },
      () => live.current && setError("Couldn't load the Trash. Try again in a moment."),
    );
    orgRpc("company_requests").then(
      (v) => {
        if (!live.current) return;
        const r = (v ?? {}) as { items?: unknown; canConfirm?: unknown };
        setRequests({ items: Array.isArray(r.items) ? (r.items as CompanyRequest[]) : [], canConfirm: r.canConfirm === true });
      },
      () => live.current && setRequests(null),
    );
  }, []);
  useEffect(load, [load]);

  const decide = async (r: CompanyRequest, decision: "confirm" | "decline" | "cancel") => {
    setBusy(`req:${r.id}`);
    setError(null);
    try {
      await orgRpc("company_request_decide", { p_id: r.id, p_decision: decision, p_comment: null });
      load();
    } catch {
      if (live.current) setError(`Couldn't ${decision}. Try again.`);
    } finally {
      if (live.current) setBusy(null);
    }
  };

  const restore = async (t: TrashItem) => {
    const key = [t.what, t.pluginId, t.collection, t.id].join(":");
    setBusy(key);
    setError(null);
    try {
      await orgRpc("chip_trash_restore", { p_plugin: t.pluginId, p_what: t.what, p_collection: t.collection, p_id: t.id });
      load();
    } catch {
      if (live.current) setError(`Couldn't restore ${t.title}. Try again.`);
    } finally {
      if (live.current) setBusy(null);
    }
  };

  const now = Date.now();
  return (
    <>
      {requests && requests.items.length > 0 && (
        <SetCard title="Waiting for confirmation">
          <p className="set-caption">Attachments on posted bills are your evidence, so removing one needs the finance owner to confirm.</p>
          <ul className="set-rows">
            {requests.items.map((r) => (
              <li key={r.id} className="set-row">
                <div className="set-row__text">
                  {requestText(r)} · asked by {r.mine ? "you" : r.requestedBy || "someone"}
                </div>
                {r.mine ? (
                  <button type="button" className="set-link" disabled={busy !== null} onClick={() => void decide(r, "cancel")}>
                    Cancel request
                  </button>
                ) : (
                  requests.canConfirm && (
                    <>
                      <button type="button" className="set-link" disabled={busy !== null} onClick={() => void decide(r, "confirm")}>
                        {busy === `req:${r.id}` ? "Working…" : "Confirm"}
                      </button>
                      <button type="button" className="set-link" disabled={busy !== null} onClick={() => void decide(r, "decline")}>
                        Decline
                      </button>
                    </>
                  )
                )}
              </li>
            ))}
          </ul>
        </SetCard>
      )}
      <SetCard id="trash" title="Trash">
        <p className="set-caption">
          Records you delete stay here for {days.trash} days and files for {days.files} days, then they are erased for good. Money
          records (invoices, payments, payslips) are never deleted: they are voided or credited instead.
        </p>
        {items === null && !error && <p className="set-muted">Loading…</p>}
        {items !== null && items.length === 0 && <p className="set-muted">The Trash is empty.</p>}
        {items !== null && items.length > 0 && (
          <ul className="set-rows">
            {items.map((t) => {
              const key = [t.what, t.pluginId, t.collection, t.id].join(":");
              return (
                <li key={key} className="set-row">
                  <div className="set-row__text">
                    {t.title} · {t.pluginId} · {t.what === "file" ? "file" : "record"} · erased {erasedText(t.purgeAt, now)}
                  </div>
                  <button type="button" className="set-link" disabled={busy !== null} onClick={() => void restore(t)}>
                    {busy === key ? "Restoring…" : "Restore"}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        {error && <p className="set-error">{error}</p>}
      </SetCard>
    </>
  );
}

// The desktop app runs only on Linux, so the removal names what is true
// here: the system key store, and the desktop's own way to uninstall.
const deviceTexts = {
  title: "Remove Tovel data from this PC",
  button: "Remove data",
  intro: "This deletes everything Tovel keeps on this PC:",
  after: (onServer: boolean) =>
    `Tovel then quits. To remove the app itself, uninstall it with your desktop's software or application settings. Your company's records stay safe ${recordsHome(onServer)}.`,
  store: "system key store (the one Passwords and Keys shows)",
};

// How long the page waits for the back end to quit after a removal before
// it reloads on its own: the back end quits about 1.5 s after answering.
export const quitGraceMillis = 8000;

function ThisDevice(props: { onServer: boolean }) {
  const t = deviceTexts;
  const [open, setOpen] = useState(false);
  const [state, setState] = useState<"idle" | "removing" | "removed">("idle");
  const [error, setError] = useState<string | null>(null);
  const remove = async () => {
    setState("removing");
    setError(null);
    try {
      const answer = (await removeFromDevice({ reloadAfterMs: quitGraceMillis })) as { failed?: unknown } | null;
      const failed = Array.isArray(answer?.failed) ? answer!.failed : [];
      if (failed.length) console.warn("some local data could not be removed", failed);
      setState("removed");
    } catch (e) {
      setError(messageOf(e) || "Tovel could not remove its data. Try again.");
      setState("idle");
    }
  };
  return (
    <SetCard id="remove" title="This device">
      <p className="set-caption">{t.title}. Signs you out and deletes everything Tovel keeps here.</p>
      <button type="button" className="set-button set-button--danger" data-usage="settings.removeDevice" onClick={() => setOpen(true)}>
        {t.title}…
      </button>
      <Dialog
        isOpen={open}
        onOpenChange={(o) => {
          if (state !== "idle") return;
          setOpen(o);
          if (!o && deviceRemoval.get() === "failed") deviceRemoval.set(null);
        }}
        title={`${t.title}?`}
        isDismissable={state === "idle"}
        isKeyboardDismissDisabled={state !== "idle"}
      >
        <p>{t.intro}</p>
        <ul className="set-list">
          <li>Your Tovel sign-in on this device (company account and company server)</li>
          <li>Company data cached here: chip data, files and images, vault and search indexes</li>
          <li>Saved keys and connections Tovel's chips stored in the {t.store}</li>
          <li>Tovel's settings, installed chips and logs on this device</li>
        </ul>
        <p>{t.after(props.onServer)}</p>
        {error && <p className="set-error">{error}</p>}
        {state === "removed" ? (
          <p role="status">Removed. Tovel is quitting…</p>
        ) : (
          <div className="set-dialog__buttons">
            <button
              type="button"
              autoFocus
              disabled={state !== "idle"}
              onClick={() => {
                setOpen(false);
                if (deviceRemoval.get() === "failed") deviceRemoval.set(null);
              }}
            >
              Cancel
            </button>
            <button type="button" className="set-button--danger" disabled={state !== "idle"} onClick={() => void remove()}>
              {state === "removing" ? "Removing…" : t.button}
            </button>
          </div>
        )}
      </Dialog>
    </SetCard>
  );
}
