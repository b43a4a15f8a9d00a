// Home's dialogs: requesting time off, the status note, running late, the
// roster and a person's card. Saving errors stay inside the dialog.
import { useEffect, useMemo, useState } from "react";
import { Dialog } from "../../sdk/kit/aria";
import { DateField } from "../../sdk/kit/date-field";
import { formatDayMonth } from "../../sdk/kit/dates";
import { showNotice } from "../../shell/notice";
import { notify } from "./api";
import { hrManagers, saveStatusNote, sendLeaveRequest } from "./actions";
import {
  balanceRows,
  clockText,
  dayOf,
  handleKey,
  inTeam,
  isLive,
  lateBy,
  lateCurrent,
  lateNote,
  leaveTypeName,
  presenceLabel,
  presences,
  weekdayCount,
  type DirectoryEntry,
  type Doc,
  type Person,
  type Presence,
} from "./rules";
import { openHr, PersonLine } from "./widgets";

type Rec = Record<string, unknown>;
const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
// The moment itself on Monday to Friday, else the Monday after (local time).
export function nextWeekday(t: number): number {
  const d = new Date(t);
  const skip = d.getDay() === 6 ? 2 : d.getDay() === 0 ? 1 : 0;
  d.setDate(d.getDate() + skip);
  return d.getTime();
}
const dayInput = (t: number) => {
  const d = new Date(t);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
};

export interface PeopleContext {
  now: number;
  me: Person | null;
  meDoc: Doc | null;
  people: Person[];
  balances: Doc[];
  leave: Doc[];
  halfDayTypes: string[];
  teams: string[];
  // The directory as Home read it, and whether the viewer is an admin:
  // together they say who the company's HR managers are.
  directory: DirectoryEntry[];
  isAdmin: boolean;
}

// The people who lead the viewer's team or sub-team.
export function leadsOf(me: Person | null, people: Person[]): Person[] {
  if (!me) return [];
  return people.filter(
    (p) => p.lead && handleKey(p.handle) !== handleKey(me.handle) && ((me.team && p.team === me.team) || (me.subTeam && p.subTeam === me.subTeam)),
  );
}

// ---- request time off

export function RequestTimeOffDialog(props: { ctx: PeopleContext; onClose(): void; onSent(): void }) {
  const { ctx } = props;
  const permanent = !ctx.me?.categoryKind || ctx.me.categoryKind === "permanent";
  const types = [
    { value: "pto", label: permanent ? "PTO" : "Administrative leave" },
    { value: "annual", label: "Vacation" },
    { value: "sick", label: "Sick leave" },
    { value: "parental", label: "Parental Leave" },
    { value: "bereavement", label: "Bereavement" },
  ];
  const [type, setType] = useState("annual");
  const [how, setHow] = useState<"full" | "am" | "pm">("full");
  // Starts on the next working day: on a weekend, today has nothing to take.
  const today = dayInput(nextWeekday(ctx.now));
  const [from, setFrom] = useState(today);
  const [to, setTo] = useState(today);
  const [note, setNote] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const halfAllowed = ctx.halfDayTypes.includes(type);
  const half = halfAllowed && how !== "full";
  const start = dayOf(from);
  const end = half ? start : dayOf(to);
  const days = start !== null && end !== null ? weekdayCount(start, end, half) : 0;
  const leads = leadsOf(ctx.me, ctx.people);
  // The HR managers who will be told, other than the person asking; none
  // named means HR finds the request in their approvals.
  const [hr, setHr] = useState<string[] | null>(null);
  useEffect(() => {
    let live = true;
    void hrManagers(ctx.directory, ctx.isAdmin).then((h) => live && setHr(h.filter((x) => handleKey(x) !== handleKey(ctx.me?.handle))));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const leadNames = leads.map((l) => l.name).join(", ");
  const whoApproves =
    hr === null
      ? ""
      : hr.length
        ? leads.length
          ? `${leadNames} and HR will be asked to approve it.`
          : "HR will be asked to approve it."
        : leads.length
          ? `${leadNames} will be asked to approve it; HR will see the request in their approvals.`
          : "HR will see the request in their approvals.";
  const mine = ctx.leave.map((d) => d.body).filter((b) => handleKey(b.employee) === handleKey(ctx.me?.handle));
  const bal = ctx.balances.find((d) => isLive(d.body) && handleKey(d.body.employee) === handleKey(ctx.me?.handle))?.body ?? null;
  const rows = balanceRows(bal, mine, new Date(ctx.now).getFullYear());
  const left = rows?.find((r) => (type === "annual" ? r.kind === "Annual" : type === "sick" ? r.kind === "Sick" : type === "pto" ? r.kind === "PTO" : false))?.remaining;
  const backwards = start !== null && end !== null && end < start;
  const over = left !== undefined && days > left;
  let problem: string | null = null;
  if (backwards) problem = "The end date is before the start.";
  else if (start !== null && days === 0) problem = "Those dates are a weekend, so there's nothing to take.";

  async function send() {
    if (!ctx.me || !ctx.meDoc) return;
    setBusy(true);
    setError(null);
    try {
      const named = hr ?? (await hrManagers(ctx.directory, ctx.isAdmin));
      await sendLeaveRequest(
        { handle: ctx.me.handle, name: ctx.me.name, team: ctx.me.team },
        { type, startDate: start!, endDate: end!, portion: half ? "half" : "full", halfPeriod: half ? (how as "am" | "pm") : undefined, note: note.trim(), overBalance: over },
        [...new Set([...named, ...leads.map((l) => l.handle)])],
      );
      showNotice("Time off requested");
      props.onSent();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  }
  return (
    <Dialog isOpen onOpenChange={(o) => !o && props.onClose()} title="Request time off" isDismissable>
      {!ctx.meDoc ? (
        <div className="home-dialog">
          <p>You don't have an HR record yet, so you can't request time off.</p>
          <div className="home-dialog__actions">
            <button type="button" className="btn" onClick={props.onClose}>Close</button>
          </div>
        </div>
      ) : (
        <form
          className="home-dialog"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          <label className="home-field">
            Type
            <select value={type} onChange={(e) => setType(e.target.value)}>
              {types.map((t) => (
                <option key={t.value} value={t.value}>{t.label}</option>
              ))}
            </select>
          </label>
          {halfAllowed && (
            <fieldset className="home-field">
              <legend>How long?</legend>
              {(
                [
                  ["full", "Full days"],
                  ["am", "Morning"],
                  ["pm", "Afternoon"],
                ] as const
              ).map(([v, l]) => (
                <label key={v}>
                  <input type="radio" name="how" checked={how === v} onChange={() => setHow(v)} /> {l}
                </label>
              ))}
            </fieldset>
          )}
          <div className="home-row">
            <div className="home-field">
              <span id="timeoff-from">{half ? "Date" : "From"}</span>
              <DateField aria-labelledby="timeoff-from" value={from} onChange={setFrom} />
            </div>
            {!half && (
              <div className="home-field">
                <span id="timeoff-to">To</span>
                <DateField aria-labelledby="timeoff-to" value={to} onChange={setTo} />
              </div>
            )}
          </div>
          {problem ? (
            <p role="alert" className="home-error">{problem}</p>
          ) : (
            <p>
              You're asking for {days} {days === 1 ? "day" : "days"}
              {left !== undefined ? ` · ${left} left` : ""}
            </p>
          )}
          {!problem && over && <p className="home-warn">That's more than you have left. You can still ask; HR will decide.</p>}
          <label className="home-field">
            Note (optional)
            <textarea maxLength={200} value={note} onChange={(e) => setNote(e.target.value)} />
          </label>
          <p className="home-muted" aria-live="polite">{whoApproves}</p>
          {error && <p role="alert" className="home-error">{error}</p>}
          <div className="home-dialog__actions">
            <button
              type="button"
              className="btn btn--link"
              onClick={() => {
                // Opens HR as any target does: at once when it is there, else
                // the notice that it isn't installed or open to the person.
                props.onClose();
                openHr();
              }}
            >
              WFH or more options in HR
            </button>
            <button type="button" className="btn" onClick={props.onClose}>Cancel</button>
            <button type="submit" className="btn btn--primary" disabled={busy || !!problem || start === null}>Send request</button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

// ---- status note

export function SetStatusDialog(props: { meDoc: Doc | null; onClose(): void; onSaved(): void }) {
  const current = String(props.meDoc?.body.statusNote ?? "");
  const [note, setNote] = useState(current);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  async function save(next: string) {
    if (!props.meDoc) return;
    setBusy(true);
    setError(null);
    try {
      await saveStatusNote(props.meDoc, next);
      props.onSaved();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  }
  return (
    <Dialog isOpen onOpenChange={(o) => !o && props.onClose()} title="Set my status" isDismissable>
      {!props.meDoc ? (
        <div className="home-dialog">
          <p>You don't have an HR record yet, so there is nowhere to save a status.</p>
          <div className="home-dialog__actions">
            <button type="button" className="btn" onClick={props.onClose}>Close</button>
          </div>
        </div>
      ) : (
        <form
          className="home-dialog"
          onSubmit={(e) => {
            e.preventDefault();
            void save(note.trim());
          }}
        >
          <label className="home-field">
            Status
            <input maxLength={40} value={note} onChange={(e) => setNote(e.target.value)} />
          </label>
          <div className="home-chips">
            {["In meetings", "Heads down", "Out for lunch", "Back soon"].map((s) => (
              <button key={s} type="button" className="kit-chip" onClick={() => setNote(s)}>{s}</button>
            ))}
          </div>
          {error && <p role="alert" className="home-error">{error}</p>}
          <div className="home-dialog__actions">
            <button type="button" className="btn" disabled={busy || !current} onClick={() => void save("")}>Clear</button>
            <button type="submit" className="btn btn--primary" disabled={busy || note.trim() === current}>Save status</button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

// ---- running late

export function RunningLateDialog(props: { ctx: PeopleContext; onClose(): void; onSaved(): void }) {
  const { ctx } = props;
  const body = (ctx.meDoc?.body ?? {}) as Rec;
  const setAt = typeof (body.f as Rec | undefined)?.statusNote === "number" ? ((body.f as Rec).statusNote as number) : null;
  const current = lateCurrent(String(body.statusNote ?? ""), setAt, ctx.now);
  const [changing, setChanging] = useState(!current);
  const [choice, setChoice] = useState<number | "pick">(15);
  const [picked, setPicked] = useState("");
  const [reason, setReason] = useState("");
  const [whole, setWhole] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const leads = leadsOf(ctx.me, ctx.people);
  const teammates = ctx.people.filter(
    (p) => ctx.me && p.team && p.team === ctx.me.team && handleKey(p.handle) !== handleKey(ctx.me.handle) && !leads.includes(p),
  );
  const when = useMemo(() => {
    if (choice !== "pick") return lateBy(ctx.now, choice);
    const m = /^(\d{2}):(\d{2})$/.exec(picked);
    if (!m) return null;
    const d = new Date(ctx.now);
    d.setHours(Number(m[1]), Number(m[2]), 0, 0);
    return d.getTime() > ctx.now ? d.getTime() : null;
  }, [choice, picked, ctx.now]);

  async function save() {
    if (!ctx.meDoc || !ctx.me || when === null) return;
    setBusy(true);
    setError(null);
    try {
      await saveStatusNote(ctx.meDoc, lateNote(when));
    } catch (e) {
      setError(messageOf(e));
      setBusy(false);
      return;
    }
    const to = [...leads, ...(whole ? teammates : [])];
    const results = await Promise.allSettled(
      to.map((p) =>
        notify({
          to: p.handle,
          title: `${ctx.me!.name} is running late`,
          body: `About ${clockText(when)}${reason.trim() ? ` · ${reason.trim()}` : ""}`,
          target: { kind: "core", surface: "home" },
        }),
      ),
    );
    setBusy(false);
    const failed = results.filter((r): r is PromiseRejectedResult => r.status === "rejected");
    if (to.length && failed.length === to.length) {
      setError(`Your team can see you're running late, but the notification didn't go through — ${messageOf(failed[0].reason)}`);
      props.onSaved();
      return;
    }
    props.onSaved();
    props.onClose();
  }
  async function arrived() {
    if (!ctx.meDoc) return;
    setBusy(true);
    try {
      await saveStatusNote(ctx.meDoc, "");
      props.onSaved();
      props.onClose();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  }
  return (
    <Dialog isOpen onOpenChange={(o) => !o && props.onClose()} title="Running late" isDismissable>
      {!ctx.meDoc ? (
        <div className="home-dialog">
          <p>You don't have an HR record yet, so there is nowhere to save a status.</p>
        </div>
      ) : !changing ? (
        <div className="home-dialog">
          <p>{String(body.statusNote)}</p>
          {error && <p role="alert" className="home-error">{error}</p>}
          <div className="home-dialog__actions">
            <button type="button" className="btn" onClick={() => setChanging(true)}>Change the time</button>
            <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void arrived()}>I've arrived</button>
          </div>
        </div>
      ) : (
        <form
          className="home-dialog"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <div className="home-chips" role="radiogroup" aria-label="How late">
            {([15, 30, 45, 60] as const).map((m) => (
              <button key={m} type="button" role="radio" aria-checked={choice === m} className={`kit-chip${choice === m ? " kit-chip--on" : ""}`} onClick={() => setChoice(m)}>
                {m === 60 ? "1 hour" : `${m} minutes`}
              </button>
            ))}
            <button type="button" role="radio" aria-checked={choice === "pick"} className={`kit-chip${choice === "pick" ? " kit-chip--on" : ""}`} onClick={() => setChoice("pick")}>
              Pick a time
            </button>
          </div>
          {choice === "pick" && (
            <label className="home-field">
              I'll be in by
              <input type="time" value={picked} onChange={(e) => setPicked(e.target.value)} />
            </label>
          )}
          {when !== null && <p className="home-muted">{lateNote(when)}</p>}
          <label className="home-field">
            Reason (optional)
            <input maxLength={60} value={reason} onChange={(e) => setReason(e.target.value)} />
          </label>
          <div className="home-chips">
            {["Traffic", "Appointment", "Transport delay", "Family"].map((s) => (
              <button key={s} type="button" className="kit-chip" onClick={() => setReason(s)}>{s}</button>
            ))}
          </div>
          {teammates.length > 0 && (
            <label>
              <input type="checkbox" checked={whole} onChange={(e) => setWhole(e.target.checked)} /> Also notify my whole team ({teammates.length === 1 ? "1 person" : `${teammates.length} people`})
            </label>
          )}
          {error && <p role="alert" className="home-error">{error}</p>}
          <div className="home-dialog__actions">
            <button type="button" className="btn" onClick={props.onClose}>Cancel</button>
            <button type="submit" className="btn btn--primary" disabled={busy || when === null}>Let them know</button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

// ---- roster and a person's card

export function RosterDialog(props: { ctx: PeopleContext; onClose(): void }) {
  const [q, setQ] = useState("");
  // A person's card opens inside the roster, so closing it gives focus back
  // to their row and the roster's own Escape still works.
  const [open, setOpen] = useState<Person | null>(null);
  const [team, setTeam] = useState("All");
  const [presence, setPresence] = useState<Presence | "all">("all");
  const shown = props.ctx.people.filter(
    (p) =>
      inTeam(p, team) &&
      (presence === "all" || p.status === presence) &&
      (!q.trim() || `${p.name} ${p.handle} ${p.team} ${p.role}`.toLowerCase().includes(q.trim().toLowerCase())),
  );
  return (
    <Dialog isOpen onOpenChange={(o) => !o && props.onClose()} title="Team roster" isDismissable>
      <div className="home-dialog home-dialog--wide">
        <div className="home-row">
          <input aria-label="Find a teammate" placeholder="Find a teammate…" value={q} onChange={(e) => setQ(e.target.value)} />
          <select aria-label="Team" value={team} onChange={(e) => setTeam(e.target.value)}>
            <option value="All">All</option>
            {props.ctx.teams.map((t) => (
              <option key={t} value={t}>{t}</option>
            ))}
          </select>
          <select aria-label="Presence" value={presence} onChange={(e) => setPresence(e.target.value as Presence | "all")}>
            <option value="all">Everyone</option>
            {presences.map((s) => (
              <option key={s} value={s}>{presenceLabel[s]}</option>
            ))}
          </select>
        </div>
        {/* The list keeps one height while the search narrows it, so the
            dialog does not move under the person typing. */}
        <div className="home-roster__list">
          {shown.length === 0 ? (
            <p className="home-muted">No matching teammates</p>
          ) : (
            <div className="home-people">
              {shown.map((p) => (
                <PersonLine key={p.handle} p={p} now={props.ctx.now} onOpen={() => setOpen(p)} />
              ))}
            </div>
          )}
        </div>
        <div className="home-dialog__actions">
          <button type="button" className="btn" onClick={props.onClose}>Close</button>
        </div>
        {open && <PersonCard p={open} ctx={props.ctx} portfolio={open.portfolio} onClose={() => setOpen(null)} />}
      </div>
    </Dialog>
  );
}

export function PersonCard(props: { p: Person; ctx: PeopleContext; portfolio: string | null; onClose(): void }) {
  const { p, ctx } = props;
  const today = dayOf(ctx.now)!;
  const next = ctx.leave
    .map((d) => d.body)
    .filter((b) => isLive(b) && b.status === "approved" && handleKey(b.employee) === handleKey(p.handle) && (dayOf(b.endDate) ?? 0) >= today)
    .sort((a, b) => (dayOf(a.startDate) ?? 0) - (dayOf(b.startDate) ?? 0))[0];
  return (
    <Dialog isOpen onOpenChange={(o) => !o && props.onClose()} title={p.name} isDismissable>
      <div className="home-dialog">
        <p>
          {presenceLabel[p.status]}
          {p.statusNote ? ` · ${p.statusNote}` : ""}
        </p>
        <p className="home-muted">{[p.role, p.team, p.subTeam].filter(Boolean).join(" · ")}</p>
        {next && (
          <p>
            Next leave: {leaveTypeName(next.type)} from {formatDayMonth(dayOf(next.startDate)!)}
          </p>
        )}
        <div className="home-dialog__actions">
          {p.email && (
            <button type="button" className="btn" onClick={() => void navigator.clipboard?.writeText(p.email!).then(() => showNotice("Email copied"), () => {})}>
              Copy email
            </button>
          )}
          {props.portfolio && /^https:\/\//.test(props.portfolio) && (
            <a className="btn" href={props.portfolio} target="_blank" rel="noopener noreferrer">
              Portfolio
            </a>
          )}
          <button type="button" className="btn" onClick={props.onClose}>Close</button>
        </div>
      </div>
    </Dialog>
  );
}
