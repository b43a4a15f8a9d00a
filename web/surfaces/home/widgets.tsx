// The widgets of the grid. Each gets what it reads from the surface and
// shows its own loading, failure and empty faces.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { showNotice } from "../../shell/notice";
import { teamLeadScope } from "../../shell/server-client";
import { chipRegistry, enabledModules, type ChipEntry } from "../../sdk/chip-registry";
import { useCell } from "../../sdk/kit/use-store";
import { formatDay, formatMonthYear } from "../../sdk/kit/dates";
import { readPins } from "../../shell/prefs";
import { reopenSetup } from "./data";
import { getSetup, teamNamesById } from "./api";
import { FilingsList } from "../../sdk/kit/shared-forms";
import { openTarget } from "../../sdk/navigation";
import { ChipBadge } from "../../sdk/kit/chip-badge";
import { setupSteps } from "../../sdk/studio-chips";
import { activeCompanyId } from "../../shell/cells";
import { notSignedInText } from "../../shell/cloud";
import { friendlyError } from "../../shell/friendly-error";
import { AnnouncementChanged, datesText, daysText, decide, respond, wfhSummary } from "./actions";
import {
  balanceRows,
  dayDiff,
  dayOf,
  firstName,
  holidayWhen,
  holidaysBetween,
  inTeam,
  isLive,
  lateCurrent,
  leaveCovers,
  leaveTypeName,
  mayDecide,
  presenceLabel,
  presences,
  readRegions,
  regionNames,
  requestDays,
  upcomingHolidays,
  viewerAnnouncements,
  wfhApplies,
  handleKey,
  type Doc,
  type LayoutItem,
  type OptValue,
  type Person,
  type Presence,
  type Region,
  type Size,
  type Viewer,
} from "./rules";
import type { Slot } from "./data";
import { Dialog } from "../../sdk/kit/lazy-dialog";

type Rec = Record<string, unknown>;

export interface WidgetContext {
  now: number;
  viewer: Viewer;
  me: Person | null;
  people: Person[] | null;
  // The person of a handle (matched as handles are), or null.
  personOf(handle: unknown): Person | null;
  peopleSlot: Slot<unknown>;
  slot(name: string): Slot<Doc[]>;
  docs(name: string): Doc[];
  reload(names?: string[]): void;
  team: string;
  setTeam(t: string): void;
  teams: string[];
  companyName: string | null;
  setupCompleted: boolean;
  journey: Rec | null;
  openChip(label: string): void;
  requestTimeOff(): void;
  openPerson(p: Person): void;
  openRoster(): void;
  setOpts(id: string, opts: Record<string, OptValue>): void;
}

// Loading, never-loaded and stale faces around a widget's body.
export function Loaded(props: { slots: Slot<unknown>[]; onRetry(): void; children: () => ReactNode }) {
  if (props.slots.some((s) => s.data === null && s.loading)) return <p className="home-muted" role="status">Loading…</p>;
  if (props.slots.some((s) => s.data === null)) {
    return (
      <div className="home-problem">
        <p>Couldn't load this</p>
        <button type="button" className="btn" onClick={props.onRetry}>Retry</button>
      </div>
    );
  }
  const stale = props.slots.some((s) => s.error);
  return (
    <>
      {stale && (
        <div className="home-problem home-problem--stale">
          <span>Couldn't refresh just now.</span>
          <button type="button" className="btn btn--link" onClick={props.onRetry}>Retry</button>
        </div>
      )}
      {props.children()}
    </>
  );
}

const dateLabel = (t: number) => formatDay(t, { short: true });

// ---- announcements

function Announcements({ c, size }: { c: WidgetContext; size: Size }) {
  const [open, setOpen] = useState<Doc | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const viewer = { me: c.viewer.me ?? "", team: c.me?.team ?? "", subTeam: c.me?.subTeam ?? "" };
  const shown = useMemo(
    () => viewerAnnouncements(c.docs("announcements"), c.docs("announcementAcks"), viewer, c.now),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [c.docs("announcements"), c.docs("announcementAcks"), viewer.me, viewer.team, viewer.subTeam, c.now],
  );
  async function act(doc: Doc, kind: "viewed" | "acknowledged") {
    setBusy(true);
    setError(null);
    try {
      await respond(doc, kind, viewer);
      c.reload(["announcementAcks"]);
    } catch (e) {
      if (e instanceof AnnouncementChanged) setOpen(e.latest);
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  }
  const limit = size === "s" ? 3 : size === "m" ? 5 : 8;
  return (
    <>
      <Loaded slots={[c.slot("announcements"), c.slot("announcementAcks")]} onRetry={() => c.reload(["announcements", "announcementAcks"])}>
      {() =>
        shown.length === 0 ? (
          <p className="home-muted">You're all caught up — no announcements right now.</p>
        ) : (
          <ul className="home-list">
            {shown.slice(0, limit).map((a) => (
              <li key={a.doc.id} className={`home-ann home-ann--${a.state}`}>
                <button
                  type="button"
                  className="home-link"
                  onClick={() => {
                    setOpen(a.doc);
                    setError(null);
                    void act(a.doc, "viewed");
                  }}
                >
                  {String(a.doc.body.title ?? "Untitled")}
                </button>
                {a.state === "awaiting" && <span className="home-tag">Needs your acknowledgement</span>}
                {a.state === "overdue" && <span className="home-tag home-tag--warn">Overdue</span>}
                {a.state === "unseen" && <span className="home-tag">New</span>}
              </li>
            ))}
          </ul>
        )
      }
      </Loaded>
      <Dialog isOpen={!!open} onOpenChange={(o) => !o && setOpen(null)} title={String(open?.body.title ?? "")} isDismissable>
        {({ close }) => (
          <div className="home-dialog">
            {open?.body.summary ? <p><strong>{String(open.body.summary)}</strong></p> : null}
            <p className="home-pre">{String(open?.body.body ?? "")}</p>
            {open?.body.authorName ? <p className="home-muted">{String(open.body.authorName)}</p> : null}
            {error && <p role="alert" className="home-error">{error}</p>}
            <div className="home-dialog__actions">
              {open?.body.requiresAck && !shown.find((s) => s.doc.id === open.id && s.state === "acknowledged") ? (
                <button type="button" className="btn btn--primary" disabled={busy} onClick={() => open && void act(open, "acknowledged")}>
                  Acknowledge
                </button>
              ) : null}
              <button type="button" className="btn" onClick={close}>Close</button>
            </div>
          </div>
        )}
      </Dialog>
    </>
  );
}

// ---- who is in

export function PersonLine({ p, now, onOpen }: { p: Person; now: number; onOpen(): void }) {
  const late = lateCurrent(p.statusNote, p.noteSetAt, now);
  return (
    <button type="button" className="home-person" onClick={onOpen}>
      {p.photo ? <img className="home-avatar" src={p.photo} alt="" /> : <span className="home-avatar" aria-hidden="true">{p.initials}</span>}
      <span className="home-person__name">{p.name}</span>
      <span className="home-muted">{p.statusNote || p.role || p.team || "Team"}</span>
      {late && <span className="home-tag home-tag--warn">late</span>}
      <span className={`home-dot home-dot--${p.status}`} title={presenceLabel[p.status]} />
    </button>
  );
}

function WhosIn({ c, size }: { c: WidgetContext; size: Size }) {
  const [filter, setFilter] = useState<Presence | null>(null);
  return (
    <Loaded slots={[c.slot("employees")]} onRetry={() => c.reload(["employees", "directory", "leaveRequests", "wfhRequests"])}>
      {() => {
        const all = (c.people ?? []).filter((p) => inTeam(p, c.team));
        const count = (s: Presence) => all.filter((p) => p.status === s).length;
        const shown = filter ? all.filter((p) => p.status === filter) : all;
        const limit = size === "s" ? 6 : size === "m" ? 10 : 18;
        return (
          <>
            <div className="home-row">
              <select aria-label="Team" value={c.team} onChange={(e) => c.setTeam(e.target.value)}>
                <option value="All">All</option>
                {c.teams.map((t) => (
                  <option key={t} value={t}>{t}</option>
                ))}
              </select>
            </div>
            <div className="home-chips" role="group" aria-label="Presence">
              <button type="button" className={`kit-chip${filter === null ? " kit-chip--on" : ""}`} onClick={() => setFilter(null)}>
                Everyone {all.length}
              </button>
              {presences.map((s) => (
                <button
                  key={s}
                  type="button"
                  aria-pressed={filter === s}
                  className={`kit-chip${filter === s ? " kit-chip--on" : ""}`}
                  onClick={() => setFilter(filter === s ? null : s)}
                >
                  {presenceLabel[s]} {count(s)}
                </button>
              ))}
            </div>
            {shown.length === 0 ? (
              <p className="home-muted">
                {filter ? `Nobody is ${presenceLabel[filter].toLowerCase()} today.` : all.length === 0 && c.team !== "All" ? "Nobody on this team yet." : "Nobody is here today."}
              </p>
            ) : (
              <div className="home-people">
                {shown.slice(0, limit).map((p) => (
                  <PersonLine key={p.handle} p={p} now={c.now} onOpen={() => c.openPerson(p)} />
                ))}
              </div>
            )}
            <button type="button" className="btn btn--link" onClick={c.openRoster}>
              {shown.length > limit ? `View all ${shown.length}` : "Open the full roster"}
            </button>
          </>
        );
      }}
    </Loaded>
  );
}

// ---- time off

function TimeOff({ c, size }: { c: WidgetContext; size: Size }) {
  return (
    <Loaded slots={[c.slot("balances"), c.slot("leaveRequests")]} onRetry={() => c.reload(["balances", "leaveRequests"])}>
      {() => {
        const me = handleKey(c.viewer.me);
        const mine = c.docs("leaveRequests").map((d) => d.body).filter((b) => handleKey(b.employee) === me);
        const bal = c.docs("balances").find((d) => isLive(d.body) && handleKey(d.body.employee) === me)?.body ?? null;
        const rows = balanceRows(bal, mine, new Date(c.now).getFullYear());
        const today = dayOf(c.now)!;
        const upcoming = mine
          .filter((b) => isLive(b) && b.status !== "denied" && (dayOf(b.endDate) ?? dayOf(b.startDate) ?? 0) >= today)
          .sort((a, b) => (dayOf(a.startDate) ?? 0) - (dayOf(b.startDate) ?? 0))
          .slice(0, size === "s" ? 3 : 5);
        return (
          <>
            {rows ? (
              <div className="home-balances">
                {rows.map((r) => (
                  <div key={r.kind} className="home-balance">
                    <div className="home-balance__value">{r.remaining}</div>
                    <div className="home-muted">
                      {r.kind} · of {r.total}
                      {r.voucher ? ` +${r.voucher} voucher` : ""}
                    </div>
                  </div>
                ))}
              </div>
            ) : (
              <p className="home-muted">No balance set — ask HR.</p>
            )}
            <div className="kit-section-label">Upcoming</div>
            {upcoming.length === 0 ? (
              <p className="home-muted">No time off booked.</p>
            ) : (
              <ul className="home-list">
                {upcoming.map((b) => (
                  <li key={String(b.id)}>
                    {leaveTypeName(b.type)} · {datesText(b)} · {daysText(requestDays(b))} · {b.status === "approved" ? "Approved" : "Pending"}
                  </li>
                ))}
              </ul>
            )}
            <button type="button" className="btn" onClick={c.requestTimeOff}>Request time off</button>
          </>
        );
      }}
    </Loaded>
  );
}

// ---- approvals

function Approvals({ c }: { c: WidgetContext }) {
  const [declining, setDeclining] = useState<{ kind: "leave" | "wfh"; doc: Doc } | null>(null);
  const [reason, setReason] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The role record names the led teams by id; employees name their team.
  const [teamNames, setTeamNames] = useState<Map<string, string>>(new Map());
  useEffect(() => {
    if (!c.viewer.isTeamLead) return;
    let live = true;
    teamNamesById().then((m) => live && setTeamNames(m), () => {});
    return () => {
      live = false;
    };
  }, [c.viewer.isTeamLead]);
  const approver = useMemo(() => {
    const scope = teamLeadScope();
    const named = (ids: string[]) => [...ids, ...ids.map((id) => teamNames.get(id)).filter((n): n is string => !!n)];
    return { me: c.viewer.me ?? "", isHrManager: c.viewer.isHrManager, teams: named(scope.teams), subTeams: named(scope.subTeams) };
  }, [c.viewer, teamNames]);
  async function run(kind: "leave" | "wfh", doc: Doc, decision: "approved" | "denied", why = "") {
    setBusy(true);
    setError(null);
    try {
      const { warning, body } = await decide(kind, doc.id, decision, why, c.viewer.me ?? "");
      const name = String(body.employeeName ?? body.employee ?? "");
      const what = kind === "leave" ? leaveTypeName(body.type) : "WFH";
      showNotice(warning ?? `${decision === "approved" ? "Approved" : "Declined"}: ${name}, ${what}`);
      setDeclining(null);
      setReason("");
      c.reload([kind === "leave" ? "leaveRequests" : "wfhRequests", "balances"]);
    } catch (e) {
      const m = e instanceof Error ? e.message : String(e);
      if (declining) setError(m);
      else showNotice(m);
      c.reload([kind === "leave" ? "leaveRequests" : "wfhRequests"]);
    } finally {
      setBusy(false);
    }
  }
  return (
    <>
      <Loaded slots={[c.slot("leaveRequests"), c.slot("wfhRequests")]} onRetry={() => c.reload(["leaveRequests", "wfhRequests"])}>
      {() => {
        const pick = (kind: "leave" | "wfh") =>
          c
            .docs(kind === "leave" ? "leaveRequests" : "wfhRequests")
            .filter((d) => isLive(d.body) && d.body.status === "pending" && mayDecide(approver, d.body, c.personOf(d.body.employee)))
            .map((d) => ({ kind, doc: d, at: dayOf(kind === "leave" ? d.body.startDate : d.body.date) ?? 0 }));
        const rows = [...pick("leave"), ...pick("wfh")].sort((a, b) => a.at - b.at);
        if (rows.length === 0) return <p className="home-muted">Nothing waiting for you.</p>;
        return (
          <ul className="home-list">
            {rows.map(({ kind, doc }) => {
              const b = doc.body;
              const recurring = kind === "wfh" && b.recurrence && b.recurrence !== "once";
              return (
                <li key={doc.id} className="home-approval">
                  <strong>{String(b.employeeName ?? b.employee ?? "")}</strong>{" "}
                  {kind === "leave" ? (
                    <span>
                      {leaveTypeName(b.type)} · {datesText(b)} · {daysText(requestDays(b))}
                    </span>
                  ) : recurring ? (
                    <span>
                      WFH ({String(b.recurrence)}) · {wfhSummary(b)}
                    </span>
                  ) : (
                    <span>WFH · {datesText({ startDate: b.date })}</span>
                  )}
                  <span className="home-row">
                    {recurring ? (
                      <button type="button" className="btn" onClick={openHr}>Review in HR</button>
                    ) : (
                      <>
                        <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void run(kind, doc, "approved")}>
                          Approve
                        </button>
                        <button type="button" className="btn" disabled={busy} onClick={() => setDeclining({ kind, doc })}>
                          Decline
                        </button>
                      </>
                    )}
                  </span>
                </li>
              );
            })}
          </ul>
        );
      }}
      </Loaded>
      <Dialog isOpen={!!declining} onOpenChange={(o) => !o && setDeclining(null)} title="Decline request">
        {({ close }) => (
          <form
            className="home-dialog"
            onSubmit={(e) => {
              e.preventDefault();
              if (declining) void run(declining.kind, declining.doc, "denied", reason.trim());
            }}
          >
            <label className="home-field">
              Reason (optional, sent to {firstName(String(declining?.doc.body.employeeName ?? declining?.doc.body.employee ?? ""))})
              <textarea maxLength={500} value={reason} onChange={(e) => setReason(e.target.value)} />
            </label>
            {error && <p role="alert" className="home-error">{error}</p>}
            <div className="home-dialog__actions">
              <button type="button" className="btn" onClick={close}>Cancel</button>
              <button type="submit" className="btn btn--primary" disabled={busy}>Decline request</button>
            </div>
          </form>
        )}
      </Dialog>
    </>
  );
}

// Opens the HR chip as any target does: at once when it is there, else the
// notice that it isn't installed or open to the person.
export const openHr = () => void openTarget({ kind: "chip", chipId: "hr" });

// ---- calendar

let selectedDay: number | null = null;
const weekHeads = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

function CalendarWidget({ c, item }: { c: WidgetContext; item: LayoutItem }) {
  const view = item.opts?.view === "month" ? "month" : "week";
  const regions = readRegions(item.opts?.regions);
  const [day, setDay] = useState(() => selectedDay ?? dayOf(c.now)!);
  useEffect(() => {
    selectedDay = day;
  }, [day]);
  const d = new Date(day);
  let from: Date;
  let count: number;
  if (view === "week") {
    from = new Date(d);
    from.setDate(d.getDate() - ((d.getDay() + 6) % 7));
    count = 7;
  } else {
    from = new Date(d.getFullYear(), d.getMonth(), 1);
    count = new Date(d.getFullYear(), d.getMonth() + 1, 0).getDate();
  }
  const days = Array.from({ length: count }, (_, i) => new Date(from.getFullYear(), from.getMonth(), from.getDate() + i).getTime());
  const holidays = holidaysBetween(days[0], days[days.length - 1], regions);
  const step = (by: number) => {
    const n = new Date(day);
    if (view === "week") n.setDate(n.getDate() + 7 * by);
    else n.setMonth(n.getMonth() + by, 1);
    setDay(n.getTime());
  };
  return (
    <Loaded slots={[c.slot("leaveRequests"), c.slot("wfhRequests")]} onRetry={() => c.reload(["leaveRequests", "wfhRequests"])}>
      {() => {
        const inSel = (h: unknown) => {
          if (c.team === "All") return true;
          const p = c.personOf(h);
          return p ? inTeam(p, c.team) : false;
        };
        const leave = c.docs("leaveRequests").map((x) => x.body).filter((b) => isLive(b) && (b.status === "approved" || b.status === "pending") && inSel(b.employee));
        const wfh = c.docs("wfhRequests").map((x) => x.body).filter((b) => isLive(b) && (b.status === "approved" || b.status === "pending") && inSel(b.employee));
        const entriesOn = (t: number): DayOn => {
          const noon = t + 12 * 3600000;
          // Pending requests show too, and a half day for its whole day.
          return {
            hol: holidays.filter((h) => h.date === t),
            away: leave.filter((b) => leaveCovers({ ...b, status: "approved", portion: "full" }, noon)),
            home: wfh.filter((b) => wfhApplies({ ...b, status: "approved" }, noon)),
          };
        };
        return (
          <>
            <div className="home-row">
              <button type="button" className="btn" onClick={() => setDay(dayOf(c.now)!)}>Today</button>
              <button type="button" className="btn" aria-label="Previous" onClick={() => step(-1)}>‹</button>
              <button type="button" className="btn" aria-label="Next" onClick={() => step(1)}>›</button>
              <span>{formatMonthYear(d)}</span>
              <span className="home-row__end">
                {(["week", "month"] as const).map((v) => (
                  <button key={v} type="button" aria-pressed={view === v} className={`kit-chip${view === v ? " kit-chip--on" : ""}`} onClick={() => c.setOpts(item.id, { ...item.opts, view: v })}>
                    {v === "week" ? "Week" : "Month"}
                  </button>
                ))}
              </span>
            </div>
            <div className={`home-cal home-cal--${view}`}>
              {view === "month" && (
                <>
                  {/* Weeks run Monday to Sunday, as the week view does. */}
                  {weekHeads.map((w) => (
                    <div key={w} className="home-cal__head" aria-hidden="true">{w}</div>
                  ))}
                  {Array.from({ length: (from.getDay() + 6) % 7 }, (_, i) => (
                    <div key={`pad${i}`} className="home-cal__pad" aria-hidden="true" />
                  ))}
                </>
              )}
              {days.map((t) => {
                const on = entriesOn(t);
                const today = t === dayOf(c.now);
                if (view === "month") {
                  // A month's day is too narrow for names: it shows marks, and
                  // the chosen day's entries are listed in full under the grid.
                  const count = on.away.length + on.home.length;
                  const label = [dateLabel(t), ...on.hol.map((h) => h.name), ...(count ? [`${count} away or working from home`] : [])].join(", ");
                  return (
                    <button
                      key={t}
                      type="button"
                      className={`home-cal__day${today ? " home-cal__day--today" : ""}`}
                      aria-pressed={t === day}
                      aria-label={label}
                      onClick={() => setDay(t)}
                    >
                      <span className="home-cal__num">{new Date(t).getDate()}</span>
                      <span className="home-cal__marks" aria-hidden="true">
                        {on.hol.length > 0 && <span className="home-cal__mark home-cal__mark--hol" />}
                        {on.away.slice(0, 3).map((b) => (
                          <span key={String(b.id)} className={`home-cal__mark${b.status === "pending" ? " home-cal__mark--pending" : ""}`} />
                        ))}
                        {on.home.slice(0, Math.max(0, 3 - on.away.length)).map((_, i) => (
                          <span key={`w${i}`} className="home-cal__mark home-cal__mark--wfh" />
                        ))}
                        {count > 3 && <span className="home-cal__more">+{count - 3}</span>}
                      </span>
                    </button>
                  );
                }
                return (
                  <div key={t} className={`home-cal__day${today ? " home-cal__day--today" : ""}`} onClick={() => setDay(t)}>
                    <div className="home-cal__num">{dateLabel(t)}</div>
                    <DayEntries on={on} />
                  </div>
                );
              })}
            </div>
            {view === "month" && (
              <div className="home-cal__agenda" aria-live="polite">
                <div className="home-cal__agendaDay">{dateLabel(day)}</div>
                {entriesOn(day).hol.length + entriesOn(day).away.length + entriesOn(day).home.length ? (
                  <DayEntries on={entriesOn(day)} />
                ) : (
                  <p className="home-muted">Nobody is away.</p>
                )}
              </div>
            )}
          </>
        );
      }}
    </Loaded>
  );
}

interface DayOn {
  hol: { name: string; region: string }[];
  away: Record<string, unknown>[];
  home: Record<string, unknown>[];
}
// One day's holidays, absences and working from home, each on its own line.
function DayEntries({ on }: { on: DayOn }) {
  return (
    <>
      {on.hol.map((h) => (
        <div key={h.name + h.region} className="home-cal__hol">{h.name}</div>
      ))}
      {on.away.map((b) => (
        <div key={String(b.id)} className={`home-cal__ev${b.status === "pending" ? " home-cal__ev--pending" : ""}`}>
          {String(b.employeeName ?? b.employee)} · {leaveTypeName(b.type)}
        </div>
      ))}
      {on.home.map((b, i) => (
        <div key={`w${i}`} className="home-cal__ev home-cal__ev--wfh">{String(b.employeeName ?? b.employee)} · WFH</div>
      ))}
    </>
  );
}

// ---- holidays

function Holidays({ c, item }: { c: WidgetContext; item: LayoutItem }) {
  const regions = readRegions(item.opts?.regions);
  const list = upcomingHolidays(c.now, regions, 3);
  const toggle = (r: Region) => {
    const next = regions.includes(r) ? regions.filter((x) => x !== r) : [...regions, r];
    if (next.length) c.setOpts(item.id, { ...item.opts, regions: next });
  };
  return (
    <>
      <ul className="home-list">
        {list.map((h) => (
          <li key={h.region + h.name + h.date} className="home-holiday">
            <span className="home-holiday__name">{h.name}</span>
            <span className="home-muted">{dateLabel(h.date)}</span>
            {h.estimated && <span className="home-tag">estimated date</span>}
            {h.observed && <span className="home-tag">observed</span>}
            <span className="home-muted">{holidayWhen(dayDiff(c.now, h.date))}</span>
          </li>
        ))}
      </ul>
      <div className="home-chips" role="group" aria-label="Regions">
        {(Object.keys(regionNames) as Region[]).map((r) => (
          <button key={r} type="button" aria-pressed={regions.includes(r)} className={`kit-chip${regions.includes(r) ? " kit-chip--on" : ""}`} onClick={() => toggle(r)}>
            {regionNames[r]}
          </button>
        ))}
      </div>
    </>
  );
}

// ---- chips

function Chips({ c }: { c: WidgetContext }) {
  const chips = useCell(chipRegistry);
  const enabled = useCell(enabledModules);
  const tiles = useMemo(() => {
    const on = chips.filter((x) => enabled.has(x.id));
    const pins = readPins();
    const pinAt = (x: ChipEntry) => {
      const i = pins.indexOf(x.id);
      return i < 0 ? Infinity : i;
    };
    return on.map((x, i) => ({ x, i })).sort((a, b) => pinAt(a.x) - pinAt(b.x) || a.i - b.i).map((e) => e.x);
  }, [chips, enabled]);
  if (tiles.length === 0) return <p className="home-muted">No chips are active for you yet. Add them from Chips.</p>;
  return (
    <div className="home-tiles">
      {tiles.map((t) => (
        <button key={t.id} type="button" className="home-tile" onClick={() => c.openChip(t.label)} data-usage={`home.chip.${t.id}`}>
          <ChipBadge icon={t.icon} letter={t.letter} label={t.label} className="home-tile__letter" />
          <span>{t.label}</span>
        </button>
      ))}
    </div>
  );
}

// ---- set-up and filings

function Setup({ c }: { c: WidgetContext }) {
  const company = c.companyName ?? "your company";
  const [state, setState] = useState<{ setup: Rec | null; error: string | null; loading: boolean }>({ setup: null, error: null, loading: true });
  const load = () => {
    setState((s) => ({ ...s, loading: true }));
    getSetup().then(
      (a) => setState({ setup: (a ?? {}) as Rec, error: null, loading: false }),
      (e) => setState((s) => ({ ...s, error: String(e?.message ?? e), loading: false })),
    );
  };
  useEffect(() => {
    if (c.setupCompleted) load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [c.setupCompleted]);
  if (!c.setupCompleted) {
    return (
      <>
        <p>Finish setting up {company}: your team, chips and invites take about five minutes.</p>
        <button type="button" className="btn btn--primary" onClick={() => reopenSetup()}>Resume setup</button>
      </>
    );
  }
  const slot: Slot<unknown> = { data: state.setup, error: state.error, loading: state.loading };
  return (
    <Loaded slots={[slot]} onRetry={load}>
      {() => {
        const s = (state.setup?.setup ?? {}) as Rec;
        const skipped = Array.isArray(s.skipped) ? s.skipped.filter((x): x is string => typeof x === "string") : [];
        const domains = Array.isArray(state.setup?.domains) ? (state.setup!.domains as Rec[]) : [];
        const unverified = skipped.includes("domain") ? [] : domains.filter((d) => d && !d.verified && typeof d.domain === "string");
        if (!skipped.length && !unverified.length) {
          return (
            <>
              <p>{company} is set up.</p>
              <button type="button" className="btn" onClick={() => reopenSetup()}>Review setup</button>
            </>
          );
        }
        return (
          <ul className="home-list">
            {skipped.map((step) => (
              <li key={step}>
                {setupSteps.find((x) => x.key === step)?.label ?? step.charAt(0).toUpperCase() + step.slice(1)}{" "}
                <button type="button" className="btn" onClick={() => reopenSetup(step)}>Set up</button>
              </li>
            ))}
            {unverified.map((d) => (
              <li key={String(d.domain)}>
                <button type="button" className="btn" onClick={() => reopenSetup("domain")}>Verify {String(d.domain)}</button>
              </li>
            ))}
          </ul>
        );
      }}
    </Loaded>
  );
}

// The company's next filings, the short form of Company Admin's list.
function Filings() {
  const org = useCell(activeCompanyId);
  if (!org) return <p className="home-problem" role="alert">{friendlyError(notSignedInText)}</p>;
  return <FilingsList companyId={org} refreshKey={org} compact={5} />;
}

// ---- welcome

function Welcome({ c }: { c: WidgetContext }) {
  const j = c.journey;
  if (!j) return <p className="home-muted" role="status">Loading…</p>;
  const next = (j.next ?? null) as Rec | null;
  const prog = (j.myProgress ?? {}) as Rec;
  const pct = Math.max(0, Math.min(100, Number(prog.percent) || 0));
  return (
    <>
      <p>Welcome, {firstName(String(j.employeeName ?? ""))}.</p>
      {next?.title ? <p>Next: {String(next.title)}</p> : null}
      {j.buddyName ? <p>Your buddy is {String(j.buddyName)}.</p> : null}
      <div className="home-progress" role="progressbar" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
        <span style={{ width: `${pct}%` }} />
      </div>
      <p className="home-muted">
        {Number(prog.done) || 0} of {Number(prog.total) || 0} done
      </p>
      <button type="button" className="btn" onClick={() => c.openChip("Papers")}>Open your journey</button>
    </>
  );
}

export function WidgetBody({ c, item }: { c: WidgetContext; item: LayoutItem }) {
  switch (item.id) {
    case "announcements":
      return <Announcements c={c} size={item.size} />;
    case "whosin":
      return <WhosIn c={c} size={item.size} />;
    case "timeoff":
      return <TimeOff c={c} size={item.size} />;
    case "approvals":
      return <Approvals c={c} />;
    case "calendar":
      return <CalendarWidget c={c} item={item} />;
    case "holidays":
      return <Holidays c={c} item={item} />;
    case "chips":
      return <Chips c={c} />;
    case "setup":
      return <Setup c={c} />;
    case "filings":
      return <Filings />;
    case "welcome":
      return <Welcome c={c} />;
    default:
      return null;
  }
}
