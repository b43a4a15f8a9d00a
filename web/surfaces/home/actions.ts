// What Home writes: leave requests, decisions on requests and balances,
// status notes, and responses to announcements. Each step that can lose a
// race re-reads first and says so in the words the person sees.
import { activeCompanyId } from "../../shell/cells";
import { server } from "../../shell/cloud-adapters";
import { formatDayMonth } from "../../sdk/kit/dates";
import { currentUser, getKey, keys, serverUrl, ServerHttpError } from "../../shell/server-client";
import { getHr, hrModule, listHr, notify, putHr, teamAcl } from "./api";
import {
  announcementApplies,
  dayOf,
  handleKey,
  isLive,
  leaveTypeName,
  myAck,
  nextStamp,
  randomId,
  requestDays,
  trailEntry,
  weekdayNames,
  withTrail,
  type DirectoryEntry,
  type Doc,
} from "./rules";

type Rec = Record<string, unknown>;
const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
const dateText = (v: unknown) => {
  const d = dayOf(v);
  return d === null ? "" : formatDayMonth(d);
};
export const datesText = (b: Rec) => {
  const a = dateText(b.startDate);
  const z = dateText(b.endDate);
  return !z || a === z ? a : `${a} – ${z}`;
};
export const daysText = (n: number) => (n === 0.5 ? "half day" : `${n} ${n === 1 ? "day" : "days"}`);

// ---- leave requests

export interface LeaveDraft {
  type: string;
  startDate: number;
  endDate: number;
  portion: "full" | "half";
  halfPeriod?: "am" | "pm";
  note: string;
  overBalance: boolean;
}

export async function sendLeaveRequest(
  me: { handle: string; name: string; team: string },
  draft: LeaveDraft,
  approvers: string[],
): Promise<string> {
  const now = Date.now();
  const id = `lv-${now.toString(36)}-${randomId(4)}`;
  const body: Rec = {
    id,
    createdAt: now,
    createdBy: me.handle,
    f: { status: now },
    employee: me.handle,
    employeeName: me.name,
    team: me.team,
    type: draft.type,
    startDate: draft.startDate,
    endDate: draft.endDate,
    note: draft.note,
    status: "pending",
    flags: draft.overBalance ? ["balance"] : [],
    portion: draft.portion,
    ...(draft.portion === "half" ? { halfPeriod: draft.halfPeriod ?? "am" } : {}),
    trail: [trailEntry(me.handle, "requested", "the request", now)],
  };
  await putHr("leaveRequests", id, body, teamAcl);
  const n = requestDays(body);
  const summary =
    draft.portion === "half"
      ? `${leaveTypeName(draft.type)} - half day (${(draft.halfPeriod ?? "am").toUpperCase()})`
      : `${leaveTypeName(draft.type)} - ${n} days`;
  await Promise.all(
    approvers
      .filter((a) => handleKey(a) !== handleKey(me.handle))
      .map((to) =>
        notify({ to, title: `New leave request from ${me.name}`, body: summary, target: { kind: "chip", chipId: hrModule, route: `approvals/${id}` } }).catch(
          () => {},
        ),
      ),
  );
  return id;
}

// ---- decisions

export type Decision = "approved" | "denied";
const word = (s: unknown) => (s === "denied" ? "declined" : "approved");

async function notPending(collection: string, id: string): Promise<Error> {
  const again = await getHr(collection, id).catch(() => null);
  const st = again?.body.status;
  return new Error(st === "approved" || st === "denied" ? `Already ${word(st)} by someone else.` : "This request changed while you were deciding. Try again.");
}

async function addToBalance(employee: string, bucket: "vacUsed" | "sickUsed", days: number, by: string) {
  const id = `bal-${employee}`;
  for (let attempt = 0; attempt < 2; attempt++) {
    const doc = await getHr("balances", id);
    const now = Date.now();
    const b: Rec = doc
      ? { ...doc.body }
      : { id, employee, vacTotal: 25, vacUsed: 0, sickTotal: 10, sickUsed: 0, special: [], vouchers: [], f: {}, trail: [], createdAt: now, createdBy: by };
    const stamp = nextStamp(b.f, now);
    b[bucket] = (typeof b[bucket] === "number" ? (b[bucket] as number) : 0) + days;
    b.f = { ...((b.f as Rec) ?? {}), [bucket]: stamp };
    b.trail = withTrail(b.trail, trailEntry(by, "adjusted", bucket === "vacUsed" ? "annual leave used" : "sick leave used", now));
    try {
      await putHr("balances", id, b, doc?.acl ?? teamAcl, doc?.revision);
      return;
    } catch (e) {
      if (!(e instanceof ServerHttpError && e.status === 412) || attempt === 1) throw e;
    }
  }
}

// Decides a pending leave or WFH request; answers a warning when the
// decision stood but the balance could not follow.
export async function decide(
  kind: "leave" | "wfh",
  id: string,
  decision: Decision,
  reason: string,
  me: string,
): Promise<{ warning: string | null; body: Rec }> {
  const collection = kind === "leave" ? "leaveRequests" : "wfhRequests";
  const doc = await getHr(collection, id);
  if (!doc || !isLive(doc.body)) throw new Error("This request changed while you were deciding. Try again.");
  if (doc.body.status !== "pending") throw await notPending(collection, id);
  const now = Date.now();
  const stamp = nextStamp(doc.body.f, now);
  const body: Rec = {
    ...doc.body,
    status: decision,
    decidedBy: me,
    decidedAt: now,
    ...(decision === "denied" ? { decisionNote: reason } : {}),
    f: { ...((doc.body.f as Rec) ?? {}), status: stamp, decidedBy: stamp, decidedAt: stamp, ...(decision === "denied" ? { decisionNote: stamp } : {}) },
    trail: withTrail(doc.body.trail, trailEntry(me, decision === "approved" ? "approved" : "declined", "the request", now, reason || undefined)),
  };
  try {
    await putHr(collection, id, body, doc.acl ?? teamAcl, doc.revision);
  } catch (e) {
    if (e instanceof ServerHttpError && e.status === 412) throw await notPending(collection, id);
    throw e;
  }
  let warning: string | null = null;
  const type = String(body.type ?? "annual");
  if (kind === "leave" && decision === "approved" && ["annual", "sick", "medical"].includes(type)) {
    try {
      await addToBalance(String(body.employee), type === "annual" ? "vacUsed" : "sickUsed", requestDays(body), me);
    } catch {
      warning = "Approved, but the leave balance could not be updated — adjust it in HR.";
    }
  }
  // Telling the employee is best effort: the decision already stands.
  const tab = kind === "leave" ? "timeoff" : "schedule";
  const what = kind === "leave" ? leaveTypeName(type) : "WFH";
  const when = kind === "leave" ? datesText(body) : dateText(body.date);
  const note = {
    id: `nt-${now.toString(36)}-${randomId(4)}`,
    createdAt: now,
    createdBy: me,
    f: {},
    to: body.employee,
    title: `Your ${kind === "leave" ? "leave" : "WFH"} request was ${decision}`,
    body: `${what} - ${when}${decision === "denied" && reason ? ` — "${reason}"` : ""}`,
    tab,
    surface: hrModule,
    serverMirrored: false,
  };
  try {
    await putHr("notifications", note.id, note, teamAcl);
    await notify({ to: String(body.employee), title: note.title, body: note.body, target: { kind: "chip", chipId: hrModule, route: `${tab}/${id}` } });
    await putHr("notifications", note.id, { ...note, serverMirrored: true }, teamAcl);
  } catch {
    // not retried
  }
  return { warning, body };
}

export const wfhSummary = (b: Rec) => {
  const days = (Array.isArray(b.weekdays) ? b.weekdays : []).filter((x): x is number => typeof x === "number").map((d) => weekdayNames[d]);
  return `Every ${days.join(", ") || "week"} from ${dateText(b.date)}`;
};

// ---- status notes

export async function saveStatusNote(employee: Doc, note: string): Promise<void> {
  const now = Date.now();
  const f = (employee.body.f && typeof employee.body.f === "object" ? employee.body.f : {}) as Rec;
  const body = { ...employee.body, statusNote: note, updatedAt: now, f: { ...f, statusNote: now } };
  await putHr("employees", employee.id, body, employee.acl ?? teamAcl);
}

// ---- announcements

const sessionMark = () => `${currentUser()}|${getKey(keys.token)}|${serverUrl()}|${activeCompanyId.get()}`;
export const changedText = "This announcement changed while you were reading. Review the updated details and try again.";

export class AnnouncementChanged extends Error {
  constructor(readonly latest: Doc) {
    super(changedText);
  }
}

function changed(shown: Doc, now: Doc): boolean {
  if (shown.revision !== undefined || now.revision !== undefined) return String(shown.revision) !== String(now.revision);
  return ["title", "summary", "body", "requiresAck"].some((k) => JSON.stringify(shown.body[k]) !== JSON.stringify(now.body[k]));
}

export async function respond(
  shown: Doc,
  kind: "viewed" | "acknowledged",
  viewer: { me: string; team: string; subTeam: string },
): Promise<Doc> {
  const mark = sessionMark();
  const check = () => {
    if (sessionMark() !== mark) throw new Error("Your session changed. Sign in again before responding to this announcement.");
  };
  check();
  const [latest, acks] = await Promise.all([getHr("announcements", shown.id), listHr("announcementAcks")]);
  check();
  const now = Date.now();
  const existing = myAck(acks, viewer.me, shown.id);
  if (!latest || !announcementApplies(latest, viewer, now, existing)) {
    throw new Error("This announcement is no longer available to respond to. Refresh Home to see the latest updates.");
  }
  if (changed(shown, latest)) throw new AnnouncementChanged(latest);
  if (existing?.body.status === "acknowledged" || (kind === "viewed" && existing?.body.status === "viewed")) return existing;
  if (kind === "acknowledged" && !latest.body.requiresAck) throw new Error("This announcement does not need an acknowledgement.");
  if (existing && !existing.canEdit) throw new Error("This acknowledgement cannot be updated by your account. Contact HR.");
  const id = existing?.id ?? `aak-${now.toString(36)}-${randomId(8)}`;
  const before = existing?.body ?? {};
  const stamp = nextStamp(before.f, now);
  const body: Rec = {
    ...before,
    id,
    createdAt: before.createdAt ?? now,
    createdBy: before.createdBy ?? viewer.me,
    user: viewer.me,
    announcementId: shown.id,
    status: kind,
    viewedAt: before.viewedAt ?? now,
    ...(kind === "acknowledged" ? { ackedAt: now } : {}),
    f: { ...((before.f as Rec) ?? {}), status: stamp, ...(before.viewedAt ? {} : { viewedAt: stamp }), ...(kind === "acknowledged" ? { ackedAt: stamp } : {}) },
    trail: kind === "acknowledged" ? withTrail(before.trail, trailEntry(viewer.me, "acknowledged", "the announcement", now)) : (before.trail ?? []),
  };
  let answer: Doc | null;
  try {
    answer = await putHr("announcementAcks", id, body, teamAcl, existing?.revision);
  } catch (e) {
    check();
    throw new Error(messageOf(e));
  }
  check();
  const a = answer?.body;
  if (!answer || answer.id !== id || handleKey(a?.user) !== handleKey(viewer.me) || a?.announcementId !== shown.id || (a?.status !== kind && a?.status !== "acknowledged")) {
    throw new Error("Your response could not be confirmed. Please try again.");
  }
  return answer;
}

// Who gets a leave request: every HR manager. The directory names them
// where its entries carry their function roles; otherwise only an admin may
// ask the company's function roles (rows {username, functions}, or one
// record from login to its list). Anyone else, or a server that tells
// nobody, names none: the request then waits in HR's approvals.
export async function hrManagers(directory: DirectoryEntry[], isAdmin: boolean): Promise<string[]> {
  if (directory.some((d) => d.functions !== null)) return directory.filter((d) => d.functions?.includes("hr_manager")).map((d) => d.handle);
  if (!isAdmin) return [];
  try {
    const answer = (await server.admin.roles.listFunctions()) as unknown;
    const rows: [unknown, unknown][] = Array.isArray(answer)
      ? (answer as Rec[]).map((r) => [r.username ?? r.id ?? r.handle, r.functions])
      : answer && typeof answer === "object"
        ? Object.entries(answer as Rec)
        : [];
    return rows.filter(([who, fs]) => typeof who === "string" && who && Array.isArray(fs) && fs.includes("hr_manager")).map(([who]) => who as string);
  } catch {
    return [];
  }
}
