// The Help surface: start a request, follow the person's (and, for owners
// and admins, the company's) requests, the service status, help articles
// and the desk's contact details. Without a cloud company only the
// articles and the contact card are here.
import { useCallback, useEffect, useState } from "react";
import { SignInOverlay } from "../../sdk/kit/surface-gate";
import { formatDate } from "../../sdk/kit/dates";
import { holidaysBetween } from "../../sdk/kit/holidays";
import { useCloudSession } from "../../sdk/kit/use-store";
import { HelpArticles } from "./articles-view";
import { RequestForm, SupportDialog, type DialogMode } from "./forms";
import { isMaintenance, noticeText } from "./notice";
import { personZone, useActiveNotice } from "./notice-bar";
import { RequestsList, RequestThread } from "./requests";
import { asRows, deskInfo, orgCall, supportCompany, type TicketRow } from "./support";
import { hoursLine, openLine, supportErrorText, targetFor, targetsLine, type DeskInfo } from "./texts";
import "./help.css";

export { SupportDialog };
export type { DialogMode };

type Pivot = "help" | "requests" | "company" | "status" | "articles" | "contact";
const pivotOf = (word: string | undefined): Pivot | null => {
  const map: Record<string, Pivot> = {
    help: "help",
    "get-help": "help",
    requests: "requests",
    "my-requests": "requests",
    company: "company",
    "company-requests": "company",
    status: "status",
    "service-status": "status",
    articles: "articles",
    "help-articles": "articles",
    contact: "contact",
  };
  return word ? (map[word] ?? null) : null;
};

// A target from navigation: "ticket/{id}" opens that request, another word
// the pivot of that name.
export function readTarget(target: string | undefined): { ticketId: string | null; pivot: Pivot } {
  const t = (target ?? "").trim();
  const m = /^ticket\/(.+)$/.exec(t);
  if (m) return { ticketId: decodeURIComponent(m[1]), pivot: "requests" };
  return { ticketId: null, pivot: pivotOf(t) ?? "help" };
}

function useDesk(): DeskInfo | null {
  const [desk, setDesk] = useState<DeskInfo | null>(null);
  useEffect(() => {
    let live = true;
    void deskInfo().then((d) => live && setDesk(d));
    return () => {
      live = false;
    };
  }, []);
  return desk;
}

export function HelpSurface(p: { target?: string; companyId?: string | null }) {
  const session = useCloudSession();
  // The given company, the active one, else the one last used here: a
  // company list that failed to load still leaves the person their desk.
  const company = session.status === "signedIn" ? supportCompany(p.companyId ?? session.activeOrgId) : null;
  if (!company) return <SignedOutHelp signedIn={session.status === "signedIn"} />;
  return <SignedInHelp key={company} company={company} target={p.target} />;
}

function SignedOutHelp(p: { signedIn: boolean }) {
  const desk = useDesk();
  const [signingIn, setSigningIn] = useState(false);
  const signIn = p.signedIn ? undefined : () => setSigningIn(true);
  return (
    <div className="help-surface">
      <section className="help-signed-out">
        <h2>Sign in to reach support</h2>
        <p>Requests, replies and service status need your cloud account. Help articles and contact details are below.</p>
        {signIn && (
          <button type="button" className="btn btn--primary" onClick={signIn}>
            Sign in
          </button>
        )}
      </section>
      <HelpArticles signedIn={false} />
      <ContactCard desk={desk} onGetHelp={signIn} />
      {signingIn && <SignInOverlay onSuccess={() => setSigningIn(false)} onClose={() => setSigningIn(false)} />}
    </div>
  );
}

function SignedInHelp(p: { company: string; target?: string }) {
  const session = useCloudSession();
  const desk = useDesk();
  const notice = useActiveNotice();
  const role = session.companies?.find((c) => c.org_id === p.company)?.role;
  const staff = role === "owner" || role === "admin";
  const start = readTarget(p.target);
  const [pivot, setPivot] = useState<Pivot>(start.pivot);
  const [thread, setThread] = useState<{ id: string; from: "requests" | "company"; focus: boolean } | null>(
    start.ticketId ? { id: start.ticketId, from: "requests", focus: true } : null,
  );
  const [mine, setMine] = useState<TicketRow[] | null>(null);
  const [all, setAll] = useState<TicketRow[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<DialogMode | null>(null);

  // A new navigation target switches pivot or thread.
  useEffect(() => {
    const t = readTarget(p.target);
    setPivot(t.pivot);
    if (t.ticketId) setThread({ id: t.ticketId, from: "requests", focus: true });
  }, [p.target]);

  const readRequests = useCallback(async () => {
    try {
      const rows = asRows(await orgCall("my_support_tickets", {}, p.company).then((v) => v ?? []));
      setMine(rows.filter((r) => r.mine));
      setAll(rows);
      setListError(null);
    } catch (e) {
      setListError(supportErrorText(e));
    }
  }, [p.company]);
  useEffect(() => {
    void readRequests();
  }, [readRequests]);

  const waiting = (mine ?? []).filter((r) => r.status === "pending_customer").length;
  const usual = targetFor(desk, "normal");
  const hint = `${usual ? `We usually reply within ${usual}. ` : ""}Support hours: ${hoursLine(desk?.hours ?? null, personZone())}.`;
  const pivots: { id: Pivot; label: string; extra?: string }[] = [
    { id: "help", label: "get help" },
    { id: "requests", label: `my requests (${mine?.length ?? 0})`, extra: waiting ? `${waiting} waiting on you` : undefined },
    ...(staff ? [{ id: "company" as Pivot, label: `company requests (${all?.length ?? 0})` }] : []),
    { id: "status", label: "service status", extra: notice ? "Active notice" : undefined },
    { id: "articles", label: "help articles" },
    { id: "contact", label: "contact" },
  ];

  let body: React.ReactNode;
  if (thread) {
    body = (
      <RequestThread
        id={thread.id}
        focusReply={thread.focus}
        backLabel={thread.from === "company" ? "Company requests" : "My requests"}
        onBack={() => {
          setPivot(thread.from);
          setThread(null);
        }}
        onChanged={() => void readRequests()}
      />
    );
  } else if (pivot === "help") {
    body = (
      <div className="help-columns">
        <RequestForm
          companyId={p.company}
          onOpenRequest={(id) => {
            void readRequests();
            setThread({ id, from: "requests", focus: false });
          }}
        />
        <aside>
          <SupportHours desk={desk} />
          <h3>Other ways to get help</h3>
          <ul className="help-links">
            <li>
              <button type="button" className="btn btn--link" onClick={() => setPivot("articles")}>
                Search help articles
              </button>
            </li>
            <li>
              <button type="button" className="btn btn--link" onClick={() => setDialog("diagnostics")}>
                Send diagnostics only
              </button>
            </li>
            <li>
              <button type="button" className="btn btn--link" onClick={() => setDialog("feedback")}>
                Send feedback
              </button>
            </li>
            <li>
              <button type="button" className="btn btn--link" onClick={() => setPivot("status")}>
                Check service status
              </button>
            </li>
          </ul>
        </aside>
      </div>
    );
  } else if (pivot === "requests" || pivot === "company") {
    const company = pivot === "company";
    body = (
      <RequestsList
        company={company}
        rows={company ? all : mine}
        error={listError}
        hint={hint}
        onRefresh={() => void readRequests()}
        onNew={company ? undefined : () => setPivot("help")}
        onOpen={(id) => setThread({ id, from: company ? "company" : "requests", focus: false })}
      />
    );
  } else if (pivot === "status") {
    const companyName = session.companies?.find((c) => c.org_id === p.company)?.name;
    const statusUrl = webAddress(desk?.statusUrl ?? desk?.status?.page ?? null);
    body = (
      <section aria-label="Service status" className="help-status">
        {notice ? (
          <>
            <h3>{isMaintenance(notice) ? "Planned maintenance" : "Something's not right"}</h3>
            <p>{noticeText(notice, personZone())}</p>
            {notice.components?.length ? (
              <p>
                Affects: {notice.components.join(", ")}
                {companyName ? ` for ${companyName}` : ""}
              </p>
            ) : null}
          </>
        ) : (
          <>
            <h3>Everything is running normally</h3>
            <p>No incidents or maintenance</p>
          </>
        )}
        {statusUrl && (
          <p>
            The public status page shows every service and past incidents, and keeps working if the app can't connect:{" "}
            <a href={statusUrl} target="_blank" rel="noopener noreferrer">
              {statusUrl}
            </a>
          </p>
        )}
      </section>
    );
  } else if (pivot === "articles") {
    body = <HelpArticles signedIn onAskSupport={() => setPivot("help")} />;
  } else {
    body = <ContactCard desk={desk} onGetHelp={() => setPivot("help")} />;
  }

  return (
    <div className="help-surface">
      {notice && !thread && pivot !== "status" && (
        <button type="button" className="help-notice" onClick={() => setPivot("status")}>
          {noticeText(notice, personZone())}
        </button>
      )}
      <div role="tablist" aria-label="Help and support" className="help-pivots">
        {pivots.map((x) => (
          <button
            key={x.id}
            type="button"
            role="tab"
            aria-selected={!thread && pivot === x.id}
            onClick={() => {
              setThread(null);
              setPivot(x.id);
              if (x.id === "requests" || x.id === "company") void readRequests();
            }}
          >
            {x.label}
            {x.extra && <span className="help-dot"> {x.extra}</span>}
          </button>
        ))}
      </div>
      {body}
      {dialog && <SupportDialog mode={dialog} companyId={p.company} onClose={() => setDialog(null)} onMyRequests={() => (setDialog(null), setPivot("requests"))} />}
    </div>
  );
}

// The desk's status page as a link only when it is a web address.
function webAddress(v: string | null | undefined): string | null {
  try {
    const u = new URL(String(v ?? ""));
    return u.protocol === "https:" || u.protocol === "http:" ? u.href : null;
  } catch {
    return null;
  }
}

function SupportHours(p: { desk: DeskInfo | null }) {
  const zone = personZone();
  const targets = targetsLine(p.desk?.targets ?? null);
  // Without the desk's hours there is no line to show; the requests list's
  // hint falls back to its short form on its own.
  const hours = p.desk?.hours?.open && p.desk.hours.close ? hoursLine(p.desk.hours, zone) : null;
  return (
    <section aria-label="Support hours" className="help-hours">
      {p.desk && <p>{openLine(p.desk, zone)}</p>}
      {hours && <p>{hours}</p>}
      {targets && <p>First reply usually within: {targets}.</p>}
    </section>
  );
}

// The desk's own closures and the Trinidad and Tobago public holidays that
// fall on a weekday in the next 60 days, by date, one line each.
export function closedDays(v: unknown, now = Date.now()): string[] {
  const list = Array.isArray(v) ? v : [];
  const until = now + 60 * 86400000;
  const from = now - 86400000;
  const desk = list
    .map((c) => (typeof c === "string" ? { date: c, name: "" } : { date: String((c as Record<string, unknown>)?.date ?? ""), name: String((c as Record<string, unknown>)?.name ?? "") }))
    .map((c) => ({ at: Date.parse(c.date), name: c.name }))
    .filter((c) => Number.isFinite(c.at) && c.at >= from && c.at <= until);
  const holidays = holidaysBetween(from, until, ["tt"])
    .filter((h) => new Date(h.date).getDay() % 6 !== 0)
    .map((h) => ({ at: h.date, name: h.name }));
  const byDay = new Map<string, { at: number; names: string[] }>();
  for (const c of [...desk, ...holidays]) {
    const key = formatDate(c.at);
    const e = byDay.get(key) ?? { at: c.at, names: [] };
    if (c.name && !e.names.includes(c.name)) e.names.push(c.name);
    byDay.set(key, e);
  }
  return [...byDay.entries()].sort((a, b) => a[1].at - b[1].at).map(([day, e]) => (e.names.length ? `${day} ${e.names.join(" · ")}` : day));
}

export function ContactCard(p: { desk: DeskInfo | null; onGetHelp?: () => void }) {
  const email = p.desk?.supportEmail ?? null;
  const wa = p.desk?.whatsapp?.number?.replace(/\D/g, "");
  const targets = targetsLine(p.desk?.targets ?? null);
  const closed = closedDays(p.desk?.closures);
  return (
    <section className="help-contact" aria-label="Contact">
      <h3>Contact</h3>
      <dl>
        {email && (
          <>
            <dt>Email</dt>
            <dd>
              <a href={`mailto:${email}`} target="_blank" rel="noopener noreferrer">{email}</a>
            </dd>
          </>
        )}
        {wa && (
          <>
            <dt>WhatsApp</dt>
            <dd>
              <a href={`https://wa.me/${wa}`} target="_blank" rel="noopener noreferrer">
                {p.desk?.whatsapp?.number}
              </a>
            </dd>
          </>
        )}
        <dt>Hours</dt>
        <dd>Weekdays, Atlantic Standard Time (AST)</dd>
        <dt>First reply</dt>
        <dd>
          {targets ? `Usually within: ${targets}. ` : ""}Requests sent outside hours are answered when we open.
        </dd>
        <dt>Closed days (next 60 days)</dt>
        <dd>{closed.length ? closed.join(", ") : "None. We're open every weekday."}</dd>
      </dl>
      <p>We follow Trinidad and Tobago public holidays. Moving holidays (Eid, Divali) are confirmed once proclaimed.</p>
      <p>
        Start a request from{" "}
        {p.onGetHelp ? (
          <button type="button" className="btn btn--link help-inline" onClick={p.onGetHelp}>
            Get help
          </button>
        ) : (
          "Get help"
        )}
        : it reaches the same team.
      </p>
    </section>
  );
}
