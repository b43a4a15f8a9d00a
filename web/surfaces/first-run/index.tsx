// The first run of a team-server member: replace the issued password,
// check the record, then a name, a photo, interests, goals, a portfolio
// link and the chips. Every answer goes to the person's own profile.
import { useEffect, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";
import { server } from "../../shell/cloud-adapters";
import { defaultServerUrl, productName } from "../../shell/config";
import { getKey, keys, ServerHttpError, serverUrl, setServerUrl } from "../../shell/server-client";
import { writeKey } from "../../shell/prefs";
import { chipById } from "../../sdk/chip-registry";
import { sendNotification } from "../../sdk/notifications";
import { StepFrame, type FrameStep } from "../../sdk/kit/step-frame";
import "./first-run.css";
import { initials } from "../../sdk/kit/initials";
import { photoRedraw, redrawImage } from "../../sdk/kit/image-redraw";
import {
  ageOn,
  firstName,
  firstStep,
  flowSteps,
  genderLabel,
  goalsText,
  interestPresets,
  interestsText,
  loginReady,
  onboardedKey,
  passwordHints,
  passwordReady,
  portfolioSite,
  portfolioVerdict,
  reportTitle,
  splitInterests,
  stepLabels,
  type StepKey,
} from "./rules";

type Rec = Record<string, unknown>;
type Page = StepKey | "welcome";

const str = (v: unknown) => (typeof v === "string" ? v : "");
const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
const isNetwork = (e: unknown) => !(e instanceof ServerHttpError);

export interface FirstRunProps {
  passwordOnly: boolean;
  // Called after the onboarded flag is set, so the gate can look again.
  onFinish?: () => void;
}

export function FirstRunOverlay({ passwordOnly = false, onFinish }: FirstRunProps) {
  const start = useMemo(
    () => firstStep({ passwordOnly, hasSession: !!getKey(keys.token), mustChange: getKey(keys.mustChangePw) === "1" }),
    [passwordOnly],
  );
  const [withPassword, setWithPassword] = useState(start === "password");
  const steps = flowSteps({ passwordOnly, withPassword });
  const [page, setPage] = useState<Page>(start);
  const [me, setMe] = useState<Rec | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  async function readMe() {
    try {
      const r = await server.me();
      setMe(r && typeof r === "object" ? (r as Rec) : null);
    } catch {
      setMe(null);
    }
  }
  useEffect(() => {
    if (start !== "login") void readMe();
  }, [start]);

  const handle = () => getKey(keys.user);
  const index = page === "welcome" ? steps.length : steps.indexOf(page);
  const go = (p: Page) => {
    setSaveError(null);
    setPage(p);
  };
  const next = () => go(steps[index + 1] ?? "welcome");
  const back = () => {
    const first = steps.indexOf(start);
    if (page === "welcome") go(steps[steps.length - 1]);
    else if (index > first) go(steps[index - 1]);
  };
  const canBack = page === "welcome" || index > steps.indexOf(start);

  function finish() {
    writeKey(onboardedKey(handle()), "1");
    onFinish?.();
  }

  // The server's answer is the new working copy; a field it leaves out or
  // empties of those just saved keeps what the person typed, so the welcome
  // still greets them by the name they gave.
  function savedCopy(before: Rec, fields: Rec, answer: unknown): Rec {
    const out: Rec = { ...before, ...fields };
    if (!answer || typeof answer !== "object") return out;
    for (const [k, v] of Object.entries(answer as Rec)) {
      if (v === undefined || (k in fields && (v === null || v === ""))) continue;
      out[k] = v;
    }
    return out;
  }

  // A saving step: nothing to save (or no profile) moves on; a failure
  // offers to go on without saving.
  async function save(fields: Rec) {
    if (!me || Object.entries(fields).every(([k, v]) => me[k] === v)) return next();
    setBusy(true);
    setSaveError(null);
    try {
      const answer = await server.updateMe({ ...me, ...fields });
      setMe(savedCopy(me, fields, answer));
      next();
    } catch (e) {
      setSaveError(messageOf(e));
    } finally {
      setBusy(false);
    }
  }

  const frameSteps: FrameStep[] = steps.map((k, i) => ({
    key: k,
    label: stepLabels[k],
    state: i === index ? "active" : i < index ? "done" : "pending",
  }));
  const common = { me, busy, save, back: canBack ? back : undefined, next };
  let body: ReactNode;
  switch (page) {
    case "login":
      body = (
        <LoginStep
          onDone={async (mustChange) => {
            await readMe();
            if (mustChange) {
              setWithPassword(true);
              go("password");
            } else go("info");
          }}
        />
      );
      break;
    case "password":
      body = <PasswordStep back={common.back} onDone={() => (passwordOnly ? finish() : next())} />;
      break;
    case "info":
      body = <InfoStep {...common} handle={handle()} />;
      break;
    case "photo":
      body = <PhotoStep {...common} handle={handle()} />;
      break;
    case "interests":
      body = <InterestsStep {...common} />;
      break;
    case "goals":
      body = <GoalsStep {...common} />;
      break;
    case "portfolio":
      body = <PortfolioStep {...common} />;
      break;
    case "chips":
      body = <ChipsStep back={common.back} next={next} />;
      break;
    case "welcome":
      body = <WelcomeStep me={me} handle={handle()} back={back} onStart={finish} />;
      break;
  }
  return (
    <StepFrame steps={frameSteps} stepKey={page} caption="We learn who you are once, then get out of your way. Two minutes, tops.">
      {body}
      {saveError && (
        <div className="signin__banner" role="alert">
          Couldn't save: {saveError}{" "}
          <button type="button" className="btn btn--link" onClick={next}>
            Continue anyway
          </button>
        </div>
      )}
    </StepFrame>
  );
}

function Head({ kicker, title, text }: { kicker: string; title: string; text: string }) {
  return (
    <>
      <div className="step-frame__kicker">{kicker}</div>
      <h1>{title}</h1>
      <p className="signin__lead">{text}</p>
    </>
  );
}

function Actions({ back, children }: { back?: () => void; children: ReactNode }) {
  return (
    <div className="step-frame__actions">
      {back && (
        <button type="button" className="btn" onClick={back}>
          Back
        </button>
      )}
      {children}
    </div>
  );
}

interface StepProps {
  me: Rec | null;
  busy: boolean;
  save: (fields: Rec) => Promise<void>;
  back?: () => void;
  next: () => void;
}

function LoginStep({ onDone }: { onDone: (mustChange: boolean) => void | Promise<void> }) {
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  const [show, setShow] = useState(false);
  const [options, setOptions] = useState(false);
  const [address, setAddress] = useState(() => serverUrl());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  async function submit(e: FormEvent) {
    e.preventDefault();
    if (busy || !loginReady(name, password)) return;
    setBusy(true);
    setError(null);
    try {
      if (address.trim()) setServerUrl(address.trim());
      const r = (await server.login(name.trim(), password, true)) as Rec;
      await onDone(r?.mustChangePassword === true);
    } catch (err) {
      if (err instanceof ServerHttpError && err.status === 401) setError("That email and password don't match.");
      else if (isNetwork(err)) setError("Can't reach the company server. Check the address under Server options.");
      else setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  }
  return (
    <form onSubmit={submit}>
      <Head
        kicker="STEP 1 / 7 · SIGN IN"
        title="Sign in to your company"
        text="First day? Use the password your admin gave you — you can change it anytime from Settings."
      />
      {error && (
        <div className="signin__banner" role="alert">
          {error}
        </div>
      )}
      <label className="field">
        <span>Work email</span>
        <input autoComplete="username" placeholder="you@example.com" value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="field">
        <span>Password</span>
        <input type={show ? "text" : "password"} autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
      </label>
      <button type="button" className="btn btn--link" onClick={() => setShow((v) => !v)}>
        {show ? "Hide password" : "Show password"}
      </button>
      <button type="button" className="btn btn--link" onClick={() => setOptions((v) => !v)}>
        {options ? "Hide server options" : "Server options"}
      </button>
      {options && (
        <label className="field">
          <span>Server</span>
          <input placeholder={defaultServerUrl} value={address} onChange={(e) => setAddress(e.target.value)} />
        </label>
      )}
      <Actions>
        <button type="submit" className="btn btn--primary" disabled={busy || !loginReady(name, password)}>
          {busy ? "Signing in…" : "Sign in"}
        </button>
      </Actions>
    </form>
  );
}

function PasswordStep({ back, onDone }: { back?: () => void; onDone: () => void }) {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [confirm, setConfirm] = useState("");
  const [show, setShow] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ready = passwordReady(current, next, confirm);
  async function submit(e: FormEvent) {
    e.preventDefault();
    if (busy || !ready) return;
    setBusy(true);
    setError(null);
    try {
      await server.changePassword(current, next);
      onDone();
    } catch (err) {
      if (err instanceof ServerHttpError && err.status === 400) setError("That current password isn't right. Use the one your admin gave you.");
      else if (isNetwork(err)) setError("Can't reach the company server. Check your connection and try again.");
      else setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  }
  return (
    <form onSubmit={submit}>
      <Head
        kicker="SECURE YOUR ACCOUNT"
        title="Set your own password"
        text="You signed in with the password your admin issued. Choose a new one only you know to finish setting up — at least 6 characters."
      />
      {error && (
        <div className="signin__banner" role="alert">
          {error}
        </div>
      )}
      <label className="field">
        <span>Current password</span>
        <input type="password" autoComplete="current-password" value={current} onChange={(e) => setCurrent(e.target.value)} />
      </label>
      <label className="field">
        <span>New password</span>
        <input type={show ? "text" : "password"} autoComplete="new-password" value={next} onChange={(e) => setNext(e.target.value)} />
      </label>
      <button type="button" className="btn btn--link" onClick={() => setShow((v) => !v)}>
        {show ? "Hide password" : "Show password"}
      </button>
      <label className="field">
        <span>Confirm new password</span>
        <input type={show ? "text" : "password"} autoComplete="new-password" value={confirm} onChange={(e) => setConfirm(e.target.value)} />
      </label>
      {passwordHints(current, next, confirm).map((h) => (
        <p key={h} className="signin__hint">
          {h}
        </p>
      ))}
      <Actions back={back}>
        <button type="submit" className="btn btn--primary" disabled={busy || !ready}>
          {busy ? "Saving…" : "Set password & continue"}
        </button>
      </Actions>
    </form>
  );
}

function InfoStep({ me, busy, save, back, handle }: StepProps & { handle: string | null }) {
  const stored = str(me?.displayName);
  const [name, setName] = useState(stored);
  const [report, setReport] = useState<"idle" | "sending" | "sent" | "failed">("idle");
  useEffect(() => setName(stored), [stored]);
  const emergency = Array.isArray(me?.emergencyContacts) ? ((me!.emergencyContacts as Rec[])[0] ?? null) : null;
  const dob = str(me?.dob);
  const age = dob ? ageOn(dob, new Date()) : null;
  const rows: [string, string | null][] = [
    ["Date of birth", dob ? `${dob.slice(0, 10)}${age !== null ? ` · ${age} yrs` : ""}` : null],
    ["Gender", genderLabel(me?.gender)],
    ["Address", str(me?.address) || null],
    ["Country", str(me?.nationality) || null],
    ["Phone", str(me?.phone) || null],
    ["Emergency contact", emergency && (str(emergency.name) || str(emergency.phone)) ? `${str(emergency.name)} · ${str(emergency.phone)}` : null],
  ];

  async function sendReport() {
    setReport("sending");
    try {
      const list = await server.listProfiles();
      const admins = (Array.isArray(list) ? (list as Rec[]) : []).filter(
        (p) => p && p.role === "admin" && typeof p.id === "string" && p.id !== handle,
      );
      if (admins.length === 0) throw new Error("no admin");
      const title = reportTitle(name.trim() || stored, handle);
      await Promise.all(
        admins.map((a) =>
          sendNotification("studioadmin", {
            to: String(a.id),
            title,
            body: "They reported something in their HR record needs fixing.",
            target: { kind: "core", surface: "companyAdmin", route: "people/directory" },
          }),
        ),
      );
      setReport("sent");
    } catch {
      setReport("failed");
    }
  }

  return (
    <div>
      <Head
        kicker="STEP 2 / 7 · YOUR INFO"
        title="Does this look right?"
        text="Set how your name shows across the studio. The rest is the record your admin set up — give it a look, and flag anything that's off."
      />
      <label className="field">
        <span>Display name</span>
        <input placeholder="Your name" value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <dl className="first-run__record">
        {rows.map(([label, value]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{value ?? "Not set"}</dd>
          </div>
        ))}
      </dl>
      <p>Something wrong with the record?</p>
      {report === "sent" ? (
        <p role="status">✓ Reported — your admin will take a look.</p>
      ) : (
        <button type="button" className="btn" disabled={report === "sending"} onClick={() => void sendReport()}>
          {report === "sending" ? "Sending…" : "Report an error to your admin"}
        </button>
      )}
      {report === "failed" && <p role="alert">Couldn't reach an admin — tell your admin directly.</p>}
      <Actions back={back}>
        <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void save({ displayName: name.trim() || stored })}>
          All correct
        </button>
      </Actions>
    </div>
  );
}

function PhotoStep({ me, busy, save, back, next, handle }: StepProps & { handle: string | null }) {
  const [photo, setPhoto] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  async function take(file: File | undefined) {
    if (!file) return;
    const url = await redrawImage(file, photoRedraw);
    if (url) setPhoto(url);
  }
  return (
    <div>
      <Head
        kicker="STEP 3 / 7 · PROFILE PHOTO"
        title="Add a face to the name"
        text="Your teammates see this across the company. You can always change it later."
      />
      <button
        type="button"
        className="first-run__drop"
        onClick={() => input.current?.click()}
        onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => {
          e.preventDefault();
          void take(e.dataTransfer.files[0]);
        }}
      >
        {photo ? <img src={photo} alt="Your new photo" width={96} height={96} /> : "Drop or click"}
      </button>
      <input ref={input} type="file" accept="image/*" hidden onChange={(e) => void take(e.target.files?.[0])} aria-label="Choose a photo" />
      <div className="first-run__initials" aria-hidden="true">
        {initials(str(me?.displayName) || handle || "")}
      </div>
      <p className="signin__hint">No photo? We'll use your initials.</p>
      <Actions back={back}>
        <button
          type="button"
          className="btn"
          onClick={() => {
            setPhoto(null);
            next();
          }}
        >
          Skip — use initials
        </button>
        <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void (photo ? save({ avatarRef: photo }) : next())}>
          Continue
        </button>
      </Actions>
    </div>
  );
}

function InterestsStep({ me, busy, save, back }: StepProps) {
  const stored = useMemo(() => splitInterests(me?.interests), [me]);
  const [picks, setPicks] = useState<string[]>(stored);
  const [other, setOther] = useState("");
  const [otherOpen, setOtherOpen] = useState(false);
  useEffect(() => setPicks(stored), [stored]);
  const options = [...interestPresets, ...stored.filter((s) => !interestPresets.includes(s))];
  const chosen = picks.length > 0 || other.trim() !== "";
  const toggle = (x: string) => setPicks((p) => (p.includes(x) ? p.filter((y) => y !== x) : [...p, x]));
  return (
    <div>
      <Head
        kicker="STEP 4 / 7 · INTERESTS"
        title="What do you work in?"
        text="Pick everything that applies — We use this to route reviews and surface the right tools."
      />
      <div className="first-run__toggles">
        {options.map((x) => (
          <button key={x} type="button" className="btn" aria-pressed={picks.includes(x)} onClick={() => toggle(x)}>
            {x}
          </button>
        ))}
        {otherOpen ? (
          <input
            aria-label="Other interest"
            placeholder="Type it…"
            autoFocus
            value={other}
            onChange={(e) => setOther(e.target.value)}
            onBlur={() => other.trim() === "" && setOtherOpen(false)}
          />
        ) : (
          <button type="button" className="btn" onClick={() => setOtherOpen(true)}>
            + Other…
          </button>
        )}
      </div>
      <p className="signin__hint">TUNED TO YOUR CRAFT — CHANGE THESE ANY TIME IN SETTINGS</p>
      <Actions back={back}>
        <button
          type="button"
          className="btn btn--primary"
          disabled={busy || !chosen}
          onClick={() => void save({ interests: interestsText(picks, other) })}
        >
          {chosen ? "Continue" : "Pick at least one"}
        </button>
      </Actions>
    </div>
  );
}

function GoalsStep({ busy, save, back, next }: StepProps) {
  const [better, setBetter] = useState("");
  const [oneDay, setOneDay] = useState("");
  return (
    <div>
      <Head
        kicker="STEP 5 / 7 · LEARNING GOALS"
        title="What do you want to grow into?"
        text="These feed your review goals — no pressure, you can reword them any time."
      />
      <label className="field">
        <span>I want to get better at…</span>
        <input placeholder="e.g. hard-surface modeling for hero props" value={better} onChange={(e) => setBetter(e.target.value)} />
      </label>
      <label className="field">
        <span>One day I'd love to…</span>
        <input placeholder="e.g. lead a small character team" value={oneDay} onChange={(e) => setOneDay(e.target.value)} />
      </label>
      <Actions back={back}>
        <button
          type="button"
          className="btn btn--primary"
          disabled={busy}
          onClick={() => {
            const text = goalsText(better, oneDay);
            void (text === null ? next() : save({ desiredToLearn: text }));
          }}
        >
          Continue
        </button>
      </Actions>
    </div>
  );
}

function PortfolioStep({ me, busy, save, back, next }: StepProps) {
  const [link, setLink] = useState(str(me?.portfolioUrl));
  const verdict = portfolioVerdict(link);
  return (
    <div>
      <Head
        kicker="STEP 6 / 7 · PORTFOLIO"
        title="Link your ArtStation"
        text="Optional — if you add it, we'll surface your latest pieces on your profile."
      />
      <label className="field">
        <span>ArtStation</span>
        <input placeholder={`https://www.${portfolioSite}/you`} value={link} onChange={(e) => setLink(e.target.value)} />
      </label>
      {verdict === "good" && <p className="signin__hint">Looks good — we'll pull your latest pieces in.</p>}
      {verdict === "odd" && <p className="signin__hint">That doesn't look like an ArtStation link — expected {portfolioSite}/…</p>}
      <Actions back={back}>
        <button
          type="button"
          className="btn btn--primary"
          disabled={busy}
          onClick={() => void (link.trim() ? save({ portfolioUrl: link.trim() }) : next())}
        >
          {link.trim() ? "Link it" : "Continue without a link"}
        </button>
      </Actions>
    </div>
  );
}

interface ChipRow {
  id: string;
  label: string;
  enabled: boolean;
}

function catalogRows(answer: unknown): ChipRow[] {
  const list = Array.isArray(answer) ? answer : Array.isArray((answer as Rec | null)?.modules) ? ((answer as Rec).modules as unknown[]) : [];
  const out: ChipRow[] = [];
  for (const m of list as Rec[]) {
    if (!m || typeof m.id !== "string" || m.available !== true) continue;
    const chip = chipById(m.id);
    if (chip?.roleGated || m.roleGated === true) continue;
    out.push({ id: m.id, label: chip?.label || chip?.tab?.label || chip?.manifestLabel || m.id, enabled: m.enabled === true });
  }
  return out;
}

function ChipsStep({ back, next }: { back?: () => void; next: () => void }) {
  const [rows, setRows] = useState<ChipRow[] | null>(null);
  const [on, setOn] = useState<Record<string, boolean>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    server.modules
      .catalog()
      .then((a) => catalogRows(a))
      .catch(() => [])
      .then((r) => {
        if (!live) return;
        setRows(r);
        setOn(Object.fromEntries(r.map((x) => [x.id, x.enabled])));
      });
    return () => {
      live = false;
    };
  }, []);
  async function submit() {
    if (!rows) return;
    setBusy(true);
    setError(null);
    try {
      await Promise.all(rows.filter((r) => on[r.id] !== r.enabled).map((r) => server.modules.setEnabled(r.id, on[r.id])));
      next();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  }
  return (
    <div>
      <Head
        kicker="STEP 7 / 7 · CHIPS"
        title="Pick your chips"
        text="Chips are your tools. Turn on what you'll use — add or remove more any time in Settings."
      />
      {error && (
        <div className="signin__banner" role="alert">
          {error}
        </div>
      )}
      {rows === null ? (
        <p role="status">Loading available chips…</p>
      ) : rows.length === 0 ? (
        <p>No chips available to you yet — your admin can enable them for your team. You can continue and add them later.</p>
      ) : (
        <div className="first-run__chips">
          {rows.map((r) => (
            <label key={r.id} className="first-run__chip">
              <input type="checkbox" role="switch" checked={!!on[r.id]} onChange={(e) => setOn((o) => ({ ...o, [r.id]: e.target.checked }))} />
              {r.label}
            </label>
          ))}
        </div>
      )}
      <Actions back={back}>
        <button type="button" className="btn btn--primary" disabled={busy || rows === null} onClick={() => void submit()}>
          {busy ? "Saving…" : "Continue"}
        </button>
      </Actions>
    </div>
  );
}

function WelcomeStep({ me, handle, back, onStart }: { me: Rec | null; handle: string | null; back: () => void; onStart: () => void }) {
  const chosen = splitInterests(me?.interests);
  return (
    <div>
      <div className="step-frame__kicker">ALL SET</div>
      <h1>
        Welcome to {productName}, {firstName(str(me?.displayName), handle)}.
      </h1>
      <p className="signin__lead">Your desk is ready — your chips are waiting on Home.</p>
      {chosen.length > 0 && <p className="first-run__interests">{chosen.map((x) => x.toUpperCase()).join(" · ")}</p>}
      <Actions back={back}>
        <button type="button" className="btn btn--primary" onClick={onStart}>
          Get started
        </button>
      </Actions>
      <p className="signin__hint">YOUR DATA STAYS ON YOUR STUDIO'S SERVER</p>
    </div>
  );
}
