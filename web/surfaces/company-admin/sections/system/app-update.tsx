// Publishing desktop builds to the team server's self-update feed, which
// older installations still poll: pick a built, signed file per platform,
// check its version against the typed one, and upload its bytes with its
// signature and the admin's password (asked for every publish, never kept).
import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { sessionStore } from "../../../../sdk/hand-off";
import { SignInOverlay } from "../../../../sdk/kit/surface-gate";
import { activeCompanyId } from "../../../../shell/cells";
import { hasEngine } from "../../../../shell/engine";
import { api as engine } from "../../../../shell/engine-api";
import { showNotice } from "../../../../shell/notice";
import { currentUser, isLoggedIn, onLogin, onLogout, serverUrl, signOut } from "../../../../shell/server-client";
import { messageOf, useAdminData } from "../../data";
import { SectionHeader } from "../../parts";
import { Field } from "./field";
import {
  artefactsOf,
  isVersion,
  latestByPlatform,
  liveVersion,
  pickedBuildOf,
  PLATFORMS,
  publishProblem,
  sizeText,
  type Artefact,
  type Platform,
  type PickedBuild,
} from "./rules";

const INITIAL_VIEW_KEY = "studioadmin.initialView";

function subscribeSession(notify: () => void) {
  const offs = [onLogin(notify), onLogout(notify)];
  return () => offs.forEach((f) => f());
}
const sessionKey = () => (isLoggedIn() ? `in:${currentUser() ?? ""}@${serverUrl()}` : `out:${serverUrl()}`);

export function AppUpdateSection() {
  // Sign-in and sign-out changes re-evaluate the view.
  useSyncExternalStore(subscribeSession, sessionKey);
  const signedIn = isLoggedIn();
  return (
    <section aria-label="App update">
      <SectionHeader eyebrow="Desktop app self-update · Studio server" title="App Update" />
      {signedIn ? <Publisher /> : <SignedOut />}
    </section>
  );
}

function SignedOut() {
  const desktop = hasEngine();
  const [signingIn, setSigningIn] = useState(false);
  const open = () => {
    // The view may be rebuilt by the sign-in; the link brings it back here.
    sessionStore.keep(INITIAL_VIEW_KEY, "appupdate");
    setSigningIn(true);
  };
  const close = () => {
    setSigningIn(false);
    if (!isLoggedIn()) sessionStore.take(INITIAL_VIEW_KEY);
  };
  return (
    <>
      <p>
        Older Tovel installs still check the studio server (NAS) for updates, not Tovel Cloud. Sign in to the studio server to publish the
        current build there; once they install it, they get updates from Tovel Cloud.
      </p>
      <div className="studioadmin-card-plain" role="group" aria-label="Studio server">
        <h3>Studio server</h3>
        <p>Not signed in</p>
        <p>Server address: {serverUrl()} (change it under Advanced when signing in)</p>
        <button type="button" className="btn btn--primary" disabled={!desktop} onClick={open}>
          Sign in to the studio server
        </button>
      </div>
      {signingIn && <SignInOverlay chip="App Update" onClose={close} />}
    </>
  );
}

function Publisher() {
  const { api } = useAdminData();
  const desktop = hasEngine();
  const [artefacts, setArtefacts] = useState<Artefact[]>([]);
  const [version, setVersion] = useState("");
  const [password, setPassword] = useState("");
  const [notes, setNotes] = useState("");
  const [picks, setPicks] = useState<Record<string, PickedBuild>>({});
  const [publishing, setPublishing] = useState<string | null>(null);

  const reload = useCallback(async () => {
    try {
      setArtefacts(artefactsOf(await api.admin.appUpdate.list()));
    } catch (e) {
      showNotice(messageOf(e, "Couldn't load the published builds"));
    }
  }, [api]);
  useEffect(() => void reload(), [reload]);

  const latest = useMemo(() => latestByPlatform(artefacts), [artefacts]);
  const live = liveVersion(latest);

  const leave = async () => {
    // In a cloud company the sign-out rebuilds the view in cloud mode.
    if (activeCompanyId.get()) sessionStore.keep(INITIAL_VIEW_KEY, "appupdate");
    await signOut();
  };

  const pick = async (p: Platform) => {
    try {
      const picked = pickedBuildOf(await engine.appUpdatePublish.pickBuild(p.id));
      if (!picked) return;
      setPicks((m) => ({ ...m, [p.id]: picked }));
      if (picked.version) setVersion(picked.version);
    } catch (e) {
      showNotice(messageOf(e, "Couldn't use that file"));
    }
  };

  const publish = async (p: Platform) => {
    const pickOf = picks[p.id] ?? null;
    const problem = publishProblem({ version, password, label: p.label, pick: pickOf });
    if (problem || !pickOf) {
      showNotice(problem ?? `Choose the ${p.label} build first`);
      return;
    }
    const v = version.trim();
    setPublishing(p.id);
    try {
      const bytes = await engine.appUpdatePublish.readBuild(p.id);
      await api.admin.appUpdate.upload(p.id, v, bytes, pickOf.signature, password);
      if (notes.trim()) await api.admin.appUpdate.setNotes(p.id, v, notes.trim(), password);
      showNotice(`Published ${p.label} ${v}`);
      setPicks((m) => {
        const next = { ...m };
        delete next[p.id];
        return next;
      });
      await reload();
    } catch (e) {
      showNotice(messageOf(e, "Upload failed"));
    } finally {
      setPublishing(null);
    }
  };

  const busy = publishing !== null;
  const badVersion = version.trim() !== "" && !isVersion(version);
  return (
    <>
      <p>
        Signed in to {serverUrl()} as {currentUser() ?? ""}.{" "}
        <button type="button" className="btn btn--link" onClick={() => void leave()}>
          Sign out of the studio server
        </button>
      </p>
      <p>
        Push a new Tovel build to every installed app. Uploads go to the same self-update feed the apps poll — this replaces the{" "}
        <code>publish-app-update.mjs</code> script. Build and <strong>sign each installer locally with the updater key first</strong> (the
        release loop produces the <code>.sig</code>); the server never holds the signing key. Every publish is admin-only and re-checks your
        password.
      </p>
      {latest.size > 0 && (
        <div className="studioadmin-system__tiles" role="group" aria-label="Published versions">
          <Tile label="Live version" value={live ?? "—"} />
          {PLATFORMS.map((p) => (
            <Tile key={p.id} label={p.label} value={latest.get(p.id)?.version ?? "—"} />
          ))}
        </div>
      )}
      <div className="studioadmin-form">
        <Field label="Version" hint={badVersion ? <span className="studioadmin-danger">Must be MAJOR.MINOR.PATCH</span> : undefined}>
          {(c) => <input {...c} value={version} placeholder="e.g. 0.2.11" onChange={(e) => setVersion(e.target.value)} aria-invalid={badVersion || undefined} />}
        </Field>
        <Field label="Admin password" hint="Confirms every publish">
          {(c) => <input {...c} type="password" value={password} autoComplete="current-password" onChange={(e) => setPassword(e.target.value)} />}
        </Field>
        <Field
          label="Release notes (optional)"
          className="studioadmin-form__wide"
          hint="Notes render as a bulleted list — lead each point with a dash. Applied to whichever platform you publish."
        >
          {(c) => (
            <textarea
              {...c}
              value={notes}
              rows={4}
              placeholder={`What's new in ${version.trim() || "x.y.z"}:  - First point.  - Second point.`}
              onChange={(e) => setNotes(e.target.value)}
            />
          )}
        </Field>
      </div>
      <div className="studioadmin-system__cards" role="group" aria-label="Builds">
        {PLATFORMS.map((p) => {
          const had = latest.get(p.id);
          const picked = picks[p.id];
          return (
            <div key={p.id} className="studioadmin-card-plain" role="group" aria-label={p.label}>
              <h3>{p.label}</h3>
              <p>{had ? `Published ${had.version} · ${sizeText(had.size)}` : "Nothing published"}</p>
              <p className="studioadmin-note">{p.hint}</p>
              <button type="button" className="btn" disabled={busy || !desktop} onClick={() => void pick(p)}>
                {picked ? picked.name : "Choose build…"}
              </button>
              {picked && (
                <p>
                  {sizeText(picked.size)} · signature found ✓{picked.version ? ` · version ${picked.version}` : ""}
                </p>
              )}
              <button type="button" className="btn btn--primary" disabled={busy || !desktop} onClick={() => void publish(p)}>
                {publishing === p.id ? "Publishing…" : `Publish ${p.label}`}
              </button>
            </div>
          );
        })}
      </div>
    </>
  );
}

export function Tile(props: { label: string; value: string; tone?: string }) {
  return (
    <div className={`studioadmin-system__tile${props.tone ? ` studioadmin-system__tile--${props.tone}` : ""}`} role="group" aria-label={props.label}>
      <div className="studioadmin-system__tile-label">{props.label}</div>
      <div className="studioadmin-system__tile-value">{props.value}</div>
    </div>
  );
}
