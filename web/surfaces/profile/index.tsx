// My Profile: the person's own record as the company keeps it, and what
// they may change themselves (photo, gallery, name, status, interests,
// links, personal e-mail, pay details, password, two-step sign-in).
import { formatDate } from "../../sdk/kit/dates";
import { friendlyError } from "../../shell/friendly-error";
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { sessionStore } from "../../sdk/hand-off";
import { initials } from "../../sdk/kit/initials";
import { GovFormList, GovFormPage } from "../../sdk/kit/shared-forms";
import { SurfaceSignInGate } from "../../sdk/kit/surface-gate";
import { useCloudSession } from "../../sdk/kit/use-store";
import { refreshIdentity, server } from "../../shell/cloud-adapters";
import {
  currentUser,
  isCloudMode,
  isLoggedIn,
  onLogin,
  onLogout,
  onRoleChange,
  ServerHttpError,
  signOut,
  signOutFileServer,
} from "../../shell/server-client";
import { cloudSession } from "../../shell/session";
import { ownName, tellOwnRecordChanged } from "../../shell/own-record";
import { EditProfile } from "./edit";
import { PasswordCard } from "./password";
import { PayDetails } from "./pay-details";
import { ageOn, type Profile } from "./record";
import { TwoStepCard } from "./two-step-card";
import "./profile.css";

const roleLabels: Record<string, string> = { owner: "Owner", admin: "Admin", member: "Member", guest: "Guest" };
const home = () => window.dispatchEvent(new Event("tovel:nav-home"));

// Re-renders on every team-server sign-in, sign-out and role change.
function useSessionsTick(): number {
  const [n, bump] = useReducer((x: number) => x + 1, 0);
  useEffect(() => {
    const offs = [onLogin(bump), onLogout(bump), onRoleChange(bump)];
    return () => offs.forEach((off) => off());
  }, []);
  return n;
}

export async function signOutEverywhere() {
  await signOut();
  await signOutFileServer();
  await cloudSession.signOutCloud();
}

export function ProfileSurface(p: { onNav?: (surface: string) => void }) {
  const tick = useSessionsTick();
  const session = useCloudSession();
  const company = session.status === "signedIn" ? session.activeOrgId : null;
  // The page reads its data again on every session change; it is not
  // remounted, so an open card (two-step enrolment) keeps its place.
  if (isLoggedIn() || company) return <ProfilePage reload={`${tick}|${company}`} onNav={p.onNav} />;
  if (session.status === "signedIn") {
    const row = session.companies?.find((c) => c.org_id === session.activeOrgId);
    return (
      <section className="profile-account" aria-label="Your company account">
        <h2>Your company account</h2>
        <p>
          Signed in as {session.email}
          {row ? ` · ${row.name || row.slug} (${roleLabels[row.role] ?? row.role})` : ""}
        </p>
        <button type="button" className="btn" onClick={() => void cloudSession.signOutCloud()}>
          Sign out
        </button>
      </section>
    );
  }
  return <SurfaceSignInGate chip="My Profile" onBack={home} />;
}

function listOf(v: unknown): Profile[] {
  const list = Array.isArray(v) ? v : ((v as { items?: unknown } | null)?.items ?? []);
  return (Array.isArray(list) ? list : []).filter((x): x is Profile => !!x && typeof x === "object" && typeof (x as Profile).id === "string");
}

// A contract's start and end are milliseconds, a day at midnight UTC as
// Company Admin stores it; a date text from an older record still reads.
function contractDay(v: unknown): string {
  const t = typeof v === "number" ? v : typeof v === "string" && v.trim() ? (/^\d+$/.test(v.trim()) ? Number(v) : Date.parse(v)) : NaN;
  return Number.isFinite(t) ? formatDate(t, { utc: true }) : "";
}

// What a failed read of the profile says: the cloud's and the database's
// own codes in their words, anything else (a server's raw error, a network
// failure) as one plain line.
function loadFailure(e: unknown): string {
  const message = e instanceof Error ? e.message : String(e ?? "");
  if (/^(cloud|pg|storage):/.test(message)) return friendlyError(e);
  if (e instanceof ServerHttpError && e.status === 403) return "You don't have permission to see the company's profiles.";
  return "Couldn't load your profile. Check your connection, then try again.";
}

function ProfilePage(p: { reload: string; onNav?: (surface: string) => void }) {
  const handle = currentUser();
  const cloud = isCloudMode();
  const [profiles, setProfiles] = useState<Profile[] | null>(null);
  const [me, setMe] = useState<Profile | null>(null);
  const [skills, setSkills] = useState<{ categoryLabel: string; label: string; tierName?: string | null }[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [photo, setPhoto] = useState<number | null>(null);
  const [form, setForm] = useState<string | null>(null);
  const top = useRef<HTMLDivElement | null>(null);

  const load = useCallback(async () => {
    try {
      const [list, mine, mySkills] = await Promise.all([
        server.listProfiles(),
        server.me().catch(() => null),
        server.mySkills().catch(() => null),
      ]);
      setProfiles(listOf(list));
      setMe((mine as Profile | null) ?? null);
      setSkills(Array.isArray(mySkills) ? mySkills : []);
      setError(null);
    } catch (e) {
      // A refused token ends the team-server session; the gate follows.
      if (e instanceof ServerHttpError && e.status === 401 && isLoggedIn()) {
        await signOut();
        return;
      }
      setError(loadFailure(e));
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load, p.reload]);

  // "security" in the hand-off store scrolls to the two-step card, also
  // when asked again while the page is open; the card may still be loading.
  useEffect(() => {
    let watch: MutationObserver | null = null;
    let stop: ReturnType<typeof setTimeout> | null = null;
    const scroll = () => {
      if (sessionStore.take("profile.section") !== "security") return;
      watch?.disconnect();
      const go = () => {
        const el = document.getElementById("profile-security");
        if (!el) return false;
        el.scrollIntoView({ block: "start" });
        return true;
      };
      if (go()) return;
      watch = new MutationObserver(() => go() && watch?.disconnect());
      watch.observe(document.body, { childList: true, subtree: true });
      if (stop) clearTimeout(stop);
      stop = setTimeout(() => watch?.disconnect(), 4000);
    };
    scroll();
    const off = sessionStore.on("profile.section", scroll);
    return () => {
      off();
      watch?.disconnect();
      if (stop) clearTimeout(stop);
    };
  }, []);

  const own = profiles?.find((x) => x.id === handle) ?? null;
  const back = () => (editing ? setEditing(false) : form ? setForm(null) : p.onNav ? p.onNav("home") : home());
  if (form && handle) {
    return (
      <div className="profile">
        <GovFormPage formId={form} subject={{ kind: "person", handle, displayName: own?.displayName ?? handle }} onBack={() => setForm(null)} />
      </div>
    );
  }
  if (!own) {
    return (
      <div className="profile">
        {error ? <p className="profile-error">{error}</p> : <p role="status">Loading your profile…</p>}
      </div>
    );
  }
  const record = { ...own, ...(me ?? {}), id: own.id };
  const shownName = ownName(record, handle) ?? "";
  const photos = Array.isArray(record.photos) ? record.photos : [];
  const teammates = (profiles ?? []).filter((x) => x.id !== handle).length;
  const grouped = new Map<string, typeof skills>();
  for (const s of skills) grouped.set(s.categoryLabel, [...(grouped.get(s.categoryLabel) ?? []), s]);
  const rows: [string, string | null][] = [
    ["Phone", record.phone ?? null],
    ["Personal email", record.personalEmail ?? null],
    ["Nationality", record.nationality ?? null],
    ["Date of birth", record.dob ? `${record.dob.slice(0, 10)} · ${ageOn(record.dob, new Date())} yrs` : null],
    ["Address", record.address ?? null],
    ["Contract", contractDay(record.contractStart) ? `${contractDay(record.contractStart)} → ${contractDay(record.contractEnd) || "Ongoing"}` : null],
    ["Storage", record.storageTb != null && record.storageTb !== "" ? `${record.storageTb} TB allocated` : null],
  ];
  const filled = rows.filter(([, v]) => v);

  return (
    <div className="profile" ref={top}>
      {error && <p className="profile-error">{error}</p>}
      <button type="button" className="btn btn--link profile-back" onClick={back}>
        Back
      </button>
      {editing ? (
        <EditProfile
          profile={record}
          cloud={cloud}
          onCancel={() => setEditing(false)}
          onSaved={async () => {
            setEditing(false);
            await load();
            tellOwnRecordChanged();
            void refreshIdentity().catch(() => {});
          }}
        />
      ) : (
        <>
          <header className="profile-head">
            <div className="profile-head__cover" />
            <div className="profile-head__avatar">
              {record.avatarRef ? <img src={record.avatarRef} alt="" /> : <span>{initials(shownName)}</span>}
            </div>
            <div className="signin__kicker">YOUR PROFILE</div>
            {record.role && <span className="profile-badge">{record.role.toUpperCase()}</span>}
            <h2>{shownName}</h2>
            <p className="profile-muted">
              {[record.title, [record.team, record.subTeam].filter(Boolean).join(" / ")].filter(Boolean).join(" · ")}
            </p>
            {record.status && (
              <p className="profile-status">
                <span className="profile-status__dot" aria-hidden="true" /> {record.status}
              </p>
            )}
            <div className="dialog__actions">
              <button type="button" className="btn" onClick={() => setEditing(true)}>
                Edit profile
              </button>
              <button type="button" className="btn" onClick={() => void signOutEverywhere()}>
                Sign out
              </button>
            </div>
          </header>

          <section className="profile-card" aria-label="Photos">
            <h3>Photos{photos.length ? ` (${photos.length})` : ""}</h3>
            {photos.length ? (
              <div className="profile-photos">
                {photos.map((src, i) => (
                  <button key={i} type="button" className="profile-photo" onClick={() => setPhoto(i)} aria-label={`Photo ${i + 1} of ${photos.length}`}>
                    <img src={src} alt="" />
                  </button>
                ))}
              </div>
            ) : (
              <p className="profile-muted">Add a few photos via Edit profile — a workspace, some work, or just you. They show here for your teammates.</p>
            )}
          </section>

          <section className="profile-card" aria-label="Details">
            <h3>Details</h3>
            <dl className="profile-facts">
              <div>
                <dt>Portfolio</dt>
                <dd>
                  {record.portfolioUrl ? (
                    <a href={record.portfolioUrl} target="_blank" rel="noopener noreferrer">
                      {record.portfolioUrl}
                    </a>
                  ) : (
                    <span className="profile-muted">Nothing linked yet — add a portfolio link via Edit profile.</span>
                  )}
                </dd>
              </div>
              {record.preferredArtStyle && (
                <div>
                  <dt>Preferred art style</dt>
                  <dd>{record.preferredArtStyle}</dd>
                </div>
              )}
              <div>
                <dt>Skills</dt>
                <dd>{record.skillsSummary || <span className="profile-muted">Not recorded yet — your team admin keeps these up to date.</span>}</dd>
              </div>
              <div>
                <dt>Interests</dt>
                <dd>{record.interests ? `Interests: ${record.interests}` : <span className="profile-muted">Add what you're into via Edit profile.</span>}</dd>
              </div>
              <div>
                <dt>Wants to learn</dt>
                <dd>{record.desiredToLearn || <span className="profile-muted">Add what you want to learn next via Edit profile.</span>}</dd>
              </div>
            </dl>
            <p className="profile-muted">Job title, team & skill level are managed by your company admins.</p>
          </section>

          {skills.length > 0 && (
            <section className="profile-card" aria-label="My skills">
              <h3>My skills</h3>
              {[...grouped].map(([cat, list]) => (
                <div key={cat} className="profile-skill-group">
                  <h4>{cat}</h4>
                  <ul className="profile-skills">
                    {list.map((s) => (
                      <li key={s.label}>
                        {s.label}
                        <span className="visually-hidden"> · </span>
                        <span className="profile-badge">{s.tierName || "Unrated"}</span>
                      </li>
                    ))}
                  </ul>
                </div>
              ))}
              <p className="profile-muted">Skills & proficiency are maintained by your company admins.</p>
            </section>
          )}

          {filled.length > 0 && (
            <section className="profile-card" aria-label="My record">
              <h3>My record</h3>
              <dl className="profile-facts">
                {filled.map(([k, v]) => (
                  <div key={k}>
                    <dt>{k}</dt>
                    <dd>{v}</dd>
                  </div>
                ))}
              </dl>
              <p className="profile-muted">
                Your company admins maintain these — ask them to correct anything out of date.
                {record.personalEmail ? " You can change your personal email yourself with Edit." : ""}
              </p>
            </section>
          )}

          {cloud && handle && (
            <section className="profile-card" aria-label="My forms">
              <h3>My forms</h3>
              <p className="profile-muted">Government forms filled from what we already know about you. Check, change, print and sign.</p>
              <GovFormList subject="person" onOpen={(id: string) => setForm(id)} />
            </section>
          )}
          {cloud && <PayDetails />}
          {!cloud && isLoggedIn() && <PasswordCard />}
          <TwoStepCard />
          <p className="profile-timeline">
            <button type="button" className="btn btn--link" onClick={home}>
              team timeline
            </button>{" "}
            {teammates ? `${teammates} ${teammates === 1 ? "teammate" : "teammates"}` : "See the whole roster"} · see who’s in, remote or away.
          </p>
        </>
      )}
      {photo !== null && <Lightbox photos={photos} at={photo} onMove={setPhoto} onClose={() => setPhoto(null)} />}
    </div>
  );
}

function Lightbox(p: { photos: string[]; at: number; onMove(i: number): void; onClose(): void }) {
  const n = p.photos.length;
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "ArrowLeft") p.onMove((p.at - 1 + n) % n);
      else if (e.key === "ArrowRight") p.onMove((p.at + 1) % n);
      else if (e.key === "Escape") p.onClose();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [p, n]);
  return (
    <div className="overlay" role="dialog" aria-modal="true" aria-label={`Photo ${p.at + 1} of ${n}`}>
      <img className="profile-lightbox__img" src={p.photos[p.at]} alt={`Photo ${p.at + 1} of ${n}`} />
      <button type="button" className="btn" onClick={p.onClose} autoFocus>
        Close photo
      </button>
    </div>
  );
}
