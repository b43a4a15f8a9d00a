// Roles & access: who holds the function roles, the reference of the
// access layers, the review of what the company server changed when it
// moved to the new roles, and whether outside AI assistants may connect.
import { useCallback, useEffect, useMemo, useState } from "react";
import { formatDate, formatDateTime } from "../../sdk/kit/dates";
import { agentCloud } from "../../shell/agent-cloud";
import { showNotice } from "../../shell/notice";
import {
  displayName,
  FUNCTION_ROLES,
  messageOf,
  ROLES_UNAVAILABLE,
  useAdminData,
  useAdminView,
  type MigrationItem,
  type MigrationKind,
} from "./data";
import { copyText } from "./people";
import { Badge, SectionHeader } from "./parts";

type Rec = Record<string, unknown>;

export function RolesSection() {
  const { section } = useAdminView();
  if (section === "who") return <WhoCanDoWhat />;
  if (section === "moved") return <MovedFromOldSetup />;
  if (section === "assistants") return <AiAssistants />;
  return <FunctionRoles />;
}

// ---- function roles

function FunctionRoles() {
  const data = useAdminData();
  const { roster, roles } = data;
  const [q, setQ] = useState("");
  const [saving, setSaving] = useState<string | null>(null);
  const rows = useMemo(() => {
    const needle = q.trim().toLowerCase();
    const hit = roster.profiles.filter((p) => !needle || `${displayName(p)} ${p.id} ${p.title ?? ""}`.toLowerCase().includes(needle));
    const byName = (a: (typeof hit)[number], b: (typeof hit)[number]) => displayName(a).localeCompare(displayName(b));
    return [...hit.filter((p) => !p.disabled).sort(byName), ...hit.filter((p) => p.disabled).sort(byName)];
  }, [roster.profiles, q]);
  const holders = (role: string) => [...roles.functions.values()].filter((l) => l.includes(role)).length;

  const toggle = async (user: string, name: string, role: (typeof FUNCTION_ROLES)[number], on: boolean) => {
    const mine = roles.functions.get(user) ?? [];
    const next = on ? [...new Set([...mine, role.id])] : mine.filter((x) => x !== role.id);
    setSaving(user);
    await data.setFunctions(user, next, on ? `${name} is now ${role.label}` : `${name} is no longer ${role.label}`);
    setSaving(null);
  };

  return (
    <section aria-label="Function roles">
      <SectionHeader eyebrow="Roles & access · Studio server" title="Function roles" />
      <p>
        Function roles give HR, payroll, finance and IT powers. A person can hold several. Being a Tovel admin does not include any of them —
        admins hold only the roles ticked here.
      </p>
      {roles.loaded && !roles.live && <p className="studioadmin-note">{ROLES_UNAVAILABLE}</p>}
      <input aria-label="Find a person" placeholder="Find a person…" value={q} onChange={(e) => setQ(e.target.value)} />
      {rows.length === 0 ? (
        <p>{roster.profiles.length ? "No one matches that search." : "No people on the roster yet."}</p>
      ) : (
        <table className="studioadmin-table" aria-label="Function roles by person">
          <thead>
            <tr>
              <th scope="col">Person</th>
              {FUNCTION_ROLES.map((r) => {
                const n = holders(r.id);
                return (
                  <th key={r.id} scope="col" title={r.description}>
                    {r.label}
                    <small>
                      {" "}
                      {n} {n === 1 ? "person" : "people"}
                      {r.twoStep ? " · two-step" : ""}
                    </small>
                  </th>
                );
              })}
            </tr>
          </thead>
          <tbody>
            {rows.map((p) => {
              const name = displayName(p);
              const mine = roles.functions.get(p.id) ?? [];
              return (
                <tr key={p.id}>
                  <th scope="row">
                    {name} {p.role === "admin" && <Badge>Admin</Badge>} {p.disabled && <Badge tone="danger">Suspended</Badge>}
                    <small>{p.title || p.id}</small>
                  </th>
                  {FUNCTION_ROLES.map((r) => (
                    <td key={r.id}>
                      <input
                        type="checkbox"
                        aria-label={`${name} — ${r.label}`}
                        checked={mine.includes(r.id)}
                        disabled={!roles.live || saving === p.id}
                        onChange={(e) => void toggle(p.id, name, r, e.target.checked)}
                      />
                    </td>
                  ))}
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}

// ---- the access reference

const LAYERS: [string, string, string, string][] = [
  ["Person", "Who someone is: job title, employment category, team, skill level, contract.", "The directory, filters, and which payroll template applies. Gives no extra powers.", "People › their profile"],
  ["Head of the company (Leadership)", "The heads of the company.", "Escalations and the executive overview. Not admin, not a team lead.", "Organisation › Leadership"],
  ["Team lead", "One lead per team and per sub-team.", "Approvals and visibility for that team only — leave, reviews, cases.", "Organisation › Teams & sub-teams"],
  [
    "Platform role",
    "Admin or Member.",
    "Admins run the app: Company Admin, chips, security, updates. Admin does not include HR, payroll, finance or IT.",
    "People › profile › Manage account",
  ],
  ["Function roles", "HR manager, Payroll preparer, Payroll approver, Finance, IT.", "The HR, payroll, Bookkeeping and IT work inside chips. A person can hold several.", "Roles & access › Function roles"],
  [
    "Chip access",
    "One setting per chip: Everyone · Teams & people · Function role · Admins only.",
    "Who can open and use the chip. Checked by the server, not just the tile. The release stage (Testing · Early access · Live) is separate.",
    "Chips › Access",
  ],
];

function WhoCanDoWhat() {
  return (
    <section aria-label="Who can do what">
      <SectionHeader eyebrow="Roles & access · Reference" title="Who can do what" />
      <p>Access in Tovel comes from five layers. Each is set in exactly one place, and none of them implies another.</p>
      <table className="studioadmin-table" aria-label="Access layers">
        <thead>
          <tr>
            <th scope="col">Layer</th>
            <th scope="col">What it is</th>
            <th scope="col">What it controls</th>
            <th scope="col">Where it is set</th>
          </tr>
        </thead>
        <tbody>
          {LAYERS.map((l) => (
            <tr key={l[0]}>
              {l.map((c, i) => (i === 0 ? <th key={i} scope="row">{c}</th> : <td key={i}>{c}</td>))}
            </tr>
          ))}
        </tbody>
      </table>
      <h3>Function roles in detail</h3>
      <table className="studioadmin-table" aria-label="Function roles in detail">
        <thead>
          <tr>
            <th scope="col">Function role</th>
            <th scope="col">What it allows</th>
            <th scope="col">Two-step sign-in</th>
          </tr>
        </thead>
        <tbody>
          {FUNCTION_ROLES.map((r) => (
            <tr key={r.id}>
              <th scope="row">{r.label}</th>
              <td>{r.description}</td>
              <td>{r.twoStep ? "Required" : "Only for money actions in Bookkeeping"}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p>
        Payroll needs two people: a payroll preparer prepares the run; an HR manager and a payroll approver review, approve and send payslips.
        Anyone who moves money in Bookkeeping (payments, refunds, transfers, bank-detail changes) must use two-step sign-in.
      </p>
    </section>
  );
}

// ---- the move to the new roles

const groups: Record<MigrationKind, { title: string; link: string; to: string }> = {
  team_lead: { title: "Team leads", link: "Change in Teams & sub-teams", to: "organisation/teams" },
  function_role: { title: "Function roles", link: "Change in Function roles", to: "roles/functions" },
  chip_access: { title: "Chip access", link: "Change in Chips › Access", to: "chips/access" },
  team_membership: { title: "Team placement", link: "Change on the profile", to: "people/directory" },
  two_step: { title: "Two-step sign-in", link: "Change in Security", to: "system/security" },
  seniority: { title: "Seniority (removed)", link: "Open People", to: "people/directory" },
};

// Items grouped by display kind, in the order each kind is first met.
export function groupItems(items: MigrationItem[]): [MigrationKind, MigrationItem[]][] {
  const out = new Map<MigrationKind, MigrationItem[]>();
  for (const it of items) out.set(it.kind, [...(out.get(it.kind) ?? []), it]);
  return [...out];
}

function MovedFromOldSetup() {
  const data = useAdminData();
  const { go } = useAdminView();
  const report = data.roles.migration;
  const [filter, setFilter] = useState<"todo" | "done" | "all">("todo");
  const items = report?.items ?? [];
  const todo = items.filter((i) => i.status === "pending");
  const shown = filter === "todo" ? todo : filter === "done" ? items.filter((i) => i.status !== "pending") : items;
  const bulk = todo.filter((i) => !i.hasProposal);
  const when = report?.generatedAt ? formatDate(report.generatedAt) : null;

  return (
    <section aria-label="Moved from the old setup">
      <SectionHeader
        eyebrow="Roles & access · Review"
        title="Moved from the old setup"
        actions={
          filter === "todo" && bulk.length > 1 ? (
            <button type="button" className="btn" onClick={() => void data.reviewMigration(bulk.map((i) => i.id), "accept")}>
              Mark {bulk.length} reviewed
            </button>
          ) : null
        }
      />
      <p>
        When the studio server moves to the new roles, it keeps everyone's current access and lists every change here — team leads it picked,
        function roles it granted, chips whose audience would change. Mark each item reviewed, or change it where it lives.
      </p>
      {report && (
        <p className="studioadmin-note">
          Moved {when ?? "—"} · {items.length} ITEMS · {todo.length} TO REVIEW
        </p>
      )}
      {!report ? (
        <div className="studioadmin-empty">
          <p>Nothing to review yet</p>
          <p>{data.roles.live ? "The move to the new roles has not run on this server." : "The move runs once when the company server gets the roles update. Its report appears here."}</p>
        </div>
      ) : (
        <>
          <div role="radiogroup" aria-label="Show items" className="studioadmin-segmented">
            {(
              [
                ["todo", `To review · ${todo.length}`],
                ["done", `Reviewed · ${items.length - todo.length}`],
                ["all", "All"],
              ] as const
            ).map(([id, label]) => (
              <button key={id} type="button" role="radio" aria-checked={filter === id} onClick={() => setFilter(id)}>
                {label}
              </button>
            ))}
          </div>
          {shown.length === 0 && <p>{filter === "todo" ? "Everything has been reviewed" : "No items here"}</p>}
          {groupItems(shown).map(([kind, list]) => (
            <section key={kind} aria-label={groups[kind].title} className="studioadmin-review-group">
              <h3>
                {groups[kind].title} <small>{list.length}</small>{" "}
                <button type="button" className="btn btn--link" onClick={() => go(groups[kind].to)}>
                  {groups[kind].link}
                </button>
              </h3>
              <ul>
                {list.map((it) => (
                  <li key={it.id}>
                    <span>{[it.title, it.subject, it.detail].filter(Boolean).join(" · ")}</span>{" "}
                    {it.status === "accepted" && <span>{it.hasProposal ? "Suggestion applied" : "Reviewed"}</span>}
                    {it.status === "kept" && <span>Kept as is</span>}
                    {it.status === "pending" && it.hasProposal && (
                      <>
                        <button type="button" className="btn" onClick={() => void data.reviewMigration([it.id], "keep")}>
                          Keep as is
                        </button>
                        <button type="button" className="btn btn--primary" onClick={() => void data.reviewMigration([it.id], "accept")}>
                          Apply suggestion
                        </button>
                      </>
                    )}
                    {it.status === "pending" && !it.hasProposal && (
                      <button type="button" className="btn" onClick={() => void data.reviewMigration([it.id], "accept")}>
                        Mark reviewed
                      </button>
                    )}
                  </li>
                ))}
              </ul>
            </section>
          ))}
          {report.seniority.length > 0 && (
            <section aria-label="Old seniority values" className="studioadmin-card-plain">
              <h3>Old seniority values</h3>
              <p>The free-text seniority field was removed. These are the old values, kept for reference only.</p>
              <ul>
                {report.seniority.map((s) => (
                  <li key={s.username}>
                    {s.displayName} <span>{s.value}</span>
                  </li>
                ))}
              </ul>
            </section>
          )}
        </>
      )}
    </section>
  );
}

// ---- AI assistants (cloud company)

interface AgentSettings {
  enabled: boolean;
  writesEnabled: boolean;
  connectorUrl: string | null;
  canManage: boolean;
  product: string;
}
const readSettings = (v: unknown): AgentSettings => {
  const r = (v ?? {}) as Rec;
  return {
    enabled: r.enabled === true,
    writesEnabled: r.writesEnabled === true,
    connectorUrl: typeof r.connectorUrl === "string" && r.connectorUrl ? r.connectorUrl : null,
    canManage: r.canManage === true,
    product: typeof r.product === "string" && r.product ? r.product : "Tovel",
  };
};
const toolLabels: Record<string, string> = {
  create_task: "Created a task",
  add_task_comment: "Commented on a task",
  draft_wiki_page: "Drafted a Wiki page",
  settings: "Changed the AI assistant settings",
  disconnect: "Disconnected an app",
};

// What a change-log row says was done.
export function auditWhat(tool: unknown, args: unknown): string {
  const name = typeof tool === "string" ? tool : "";
  const a = (args ?? {}) as Rec;
  const extra = typeof a.name === "string" && a.name ? `: ${a.name}` : typeof a.title === "string" && a.title ? `: ${a.title}` : "";
  return `${toolLabels[name] ?? name}${extra}`;
}
export const auditResult = (status: unknown) => (Number(status) < 400 ? "Done" : `Refused (${status})`);

const whenText = (v: unknown) => {
  const d = typeof v === "string" || typeof v === "number" ? new Date(v) : null;
  return d && !Number.isNaN(d.getTime()) ? formatDateTime(d) : "never";
};

function AiAssistants() {
  const { roster } = useAdminData();
  const [settings, setSettings] = useState<AgentSettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [connections, setConnections] = useState<Rec[] | null>(null);
  const [audit, setAudit] = useState<Rec[] | null>(null);

  const loadAudit = useCallback(async () => {
    try {
      const rows = await agentCloud.audit(50);
      setAudit(Array.isArray(rows) ? (rows as Rec[]) : []);
    } catch {
      setAudit([]);
    }
  }, []);
  const loadConnections = useCallback(async () => {
    try {
      const rows = await agentCloud.connections();
      setConnections(Array.isArray(rows) ? (rows as Rec[]) : []);
    } catch {
      setConnections([]);
    }
  }, []);
  const load = useCallback(async () => {
    setError(null);
    try {
      const s = readSettings(await agentCloud.settings());
      setSettings(s);
      if (s.canManage) void loadAudit();
      void loadConnections();
    } catch (e) {
      setError(messageOf(e, "Couldn't load the AI assistant settings"));
    }
  }, [loadAudit, loadConnections]);
  useEffect(() => {
    void load();
  }, [load]);

  const change = async (enabled: boolean, writesEnabled: boolean, text: string) => {
    try {
      setSettings(readSettings(await agentCloud.setSettings(enabled, writesEnabled)));
      showNotice(text);
      void loadAudit();
    } catch (e) {
      showNotice(messageOf(e));
    }
  };

  if (error) {
    return (
      <section aria-label="AI assistants">
        <SectionHeader eyebrow="Roles & access · Cloud" title="AI assistants" />
        <p role="alert">{error}</p>
        <button type="button" className="btn" onClick={() => void load()}>
          Try again
        </button>
      </section>
    );
  }
  if (!settings) {
    return (
      <section aria-label="AI assistants">
        <SectionHeader eyebrow="Roles & access · Cloud" title="AI assistants" />
        <p role="status">Loading…</p>
      </section>
    );
  }
  const s = settings;
  const nameOf = (id: unknown) => {
    const p = roster.profiles.find((x) => x.id === id);
    return p ? displayName(p) : String(id ?? "—");
  };
  // A connection names its person (`name`) and its assistant (`app`).
  const personOf = (c: Rec) => (typeof c.name === "string" && c.name ? c.name : nameOf(c.userId));
  const appOf = (c: Rec) => (typeof c.app === "string" && c.app ? c.app : "—");
  return (
    <section aria-label="AI assistants">
      <SectionHeader eyebrow="Roles & access · Cloud" title="AI assistants" />
      <div className="studioadmin-card-plain" aria-label="Connector">
        <h3>Connector</h3>
        <label className="studioadmin-switch">
          <input
            type="checkbox"
            role="switch"
            aria-label="Allow AI assistants"
            checked={s.enabled}
            disabled={!s.canManage}
            onChange={(e) => void change(e.target.checked, s.writesEnabled, e.target.checked ? "AI assistants allowed" : "AI assistants switched off")}
          />
          <span>
            <strong>Allow ChatGPT, Claude and other assistants</strong>
            <small>
              People can add {s.product} to their own AI assistant. It signs in as them and sees only what they can see. Off = every connected
              assistant stops at once.
            </small>
          </span>
        </label>
        <label className="studioadmin-switch">
          <input
            type="checkbox"
            role="switch"
            aria-label="Allow changes"
            checked={s.enabled && s.writesEnabled}
            disabled={!s.canManage || !s.enabled}
            onChange={(e) => void change(e.target.checked ? true : s.enabled, e.target.checked, e.target.checked ? "Assistants may make changes" : "Assistants are read only")}
          />
          <span>
            <strong>Let assistants make changes</strong>
            <small>Create tasks, comment on tasks and save private Wiki drafts when the person asks. Off = read only. Every change is logged below.</small>
          </span>
        </label>
        {s.connectorUrl && (
          <p>
            <strong>Connector address</strong> What people paste into ChatGPT or Claude: <code>{s.connectorUrl}</code>{" "}
            <button
              type="button"
              className="btn btn--link"
              onClick={async () => showNotice((await copyText(s.connectorUrl!)) ? "Address copied" : "Couldn't copy. Select the link and copy it yourself.")}
            >
              Copy
            </button>
          </p>
        )}
        {!s.canManage && <p>Only company admins can change these.</p>}
      </div>
      <div className="studioadmin-card-plain">
        <h3>{s.canManage ? "Connected apps in this company" : "Your connected apps"}</h3>
        {connections === null ? (
          <p role="status">Loading…</p>
        ) : connections.length === 0 ? (
          <p>No assistant has used {s.product} in this company yet.</p>
        ) : (
          <table className="studioadmin-table" aria-label="Connected AI apps">
            <thead>
              <tr>
                <th scope="col">Person</th>
                <th scope="col">App</th>
                <th scope="col">Last used</th>
                <th scope="col">Calls</th>
                <th scope="col">Changes</th>
                <th scope="col" />
              </tr>
            </thead>
            <tbody>
              {connections.map((c, i) => (
                <tr key={`${String(c.userId)}:${String(c.clientId)}:${i}`}>
                  <td>{personOf(c)}</td>
                  <td>
                    {appOf(c)}
                    {c.active === false ? " (disconnected)" : ""}
                  </td>
                  <td>{c.lastUsed ? whenText(c.lastUsed) : "never"}</td>
                  <td>{Number(c.calls) || 0}</td>
                  <td>{Number(c.writes) || 0}</td>
                  <td>
                    {c.active !== false && (s.canManage || c.mine === true) && (
                      <button
                        type="button"
                        className="btn btn--link"
                        onClick={async () => {
                          try {
                            await agentCloud.disconnect(String(c.userId), String(c.clientId));
                            showNotice(`${appOf(c)} disconnected for ${personOf(c)}`);
                          } catch (e) {
                            showNotice(messageOf(e));
                          }
                          void loadConnections();
                        }}
                      >
                        Disconnect
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {s.canManage && <p>Disconnecting signs that app out for the person straight away; they can connect it again later unless you switch assistants off.</p>}
      </div>
      {s.canManage && (
        <div className="studioadmin-card-plain">
          <h3>Change log</h3>
          {audit === null ? (
            <p role="status">Loading…</p>
          ) : audit.length === 0 ? (
            <p>No changes made through assistants yet.</p>
          ) : (
            <table className="studioadmin-table" aria-label="Changes made through AI assistants">
              <thead>
                <tr>
                  <th scope="col">When</th>
                  <th scope="col">Who</th>
                  <th scope="col">App</th>
                  <th scope="col">What</th>
                  <th scope="col">Result</th>
                </tr>
              </thead>
              <tbody>
                {audit.map((a, i) => (
                  <tr key={i}>
                    <td>{whenText(a.at)}</td>
                    <td>{typeof a.handle === "string" && a.handle ? a.handle : "—"}</td>
                    <td>{typeof a.app === "string" && a.app ? a.app : "—"}</td>
                    <td>{auditWhat(a.tool, a.args)}</td>
                    <td>{auditResult(a.status)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      )}
    </section>
  );
}
