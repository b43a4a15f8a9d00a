// How the application and its chips are used, from the daily counters the
// team server collects: tiles, then breakdowns by chip, person, team and
// the application's own pages.
import { Fragment, useCallback, useEffect, useMemo, useState } from "react";
import { displayName, useAdminData } from "../../data";
import { SectionHeader } from "../../parts";
import { ServerHttpError } from "../../../../shell/server-client";
import { formatDate } from "../../../../sdk/kit/dates";
import { useChipList } from "./chip-list";
import { asRows, count, duration, NO_TEAM, pageName, settingsPageName, sumTeams, sumUsage, toolName, usageTeamOf, type MetricRow } from "./usage-rules";

// A UTC day "YYYY-MM-DD" as the kit writes dates; anything else as given.
const utcDay = (day: string) => (/^\d{4}-\d{2}-\d{2}$/.test(day) && formatDate(`${day}T00:00:00Z`, { utc: true })) || day;

type Load = { state: "loading" } | { state: "none" } | { state: "failed" } | { state: "ready"; rows: MetricRow[]; sinceDay: string | null };
type Tab = "chips" | "people" | "teams" | "core";
const RANGES = [7, 30, 90];
const TABS: { id: Tab; label: string }[] = [
  { id: "chips", label: "Chips" },
  { id: "people", label: "People" },
  { id: "teams", label: "Teams" },
  { id: "core", label: "Core app" },
];

export function UsageSection() {
  const { api, roster } = useAdminData();
  const { chips } = useChipList();
  const [days, setDays] = useState(30);
  const [load, setLoad] = useState<Load>({ state: "loading" });
  const [scope, setScope] = useState<string>("");
  const [tab, setTab] = useState<Tab>("chips");
  const [open, setOpen] = useState<string | null>(null);
  const [find, setFind] = useState("");

  const fetchRows = useCallback(async () => {
    setLoad({ state: "loading" });
    try {
      const r = asRows(await api.pluginData.adminAllMetrics(days));
      setLoad({ state: "ready", ...r });
    } catch (e) {
      setLoad(e instanceof ServerHttpError && e.status === 404 ? { state: "none" } : { state: "failed" });
    }
  }, [api, days]);
  useEffect(() => void fetchRows(), [fetchRows]);

  const rows = load.state === "ready" ? load.rows : [];
  const teamOf = useMemo(() => {
    const m = new Map<string, string>();
    for (const p of roster.profiles) {
      const t = usageTeamOf(p, roster.teams);
      if (t) m.set(p.id, t);
    }
    return m;
  }, [roster.profiles, roster.teams]);
  const all = useMemo(() => sumUsage(rows), [rows]);
  const teams = useMemo(() => sumTeams(all, roster.profiles, roster.teams), [all, roster.profiles, roster.teams]);
  // A team scope keeps that team's people; "No team" those without one.
  const only = useMemo(() => {
    if (!scope) return null;
    const s = new Set<string>();
    for (const p of all.people) if ((teamOf.get(p.username) ?? NO_TEAM) === scope) s.add(p.username);
    for (const p of roster.profiles) if ((teamOf.get(p.id) ?? NO_TEAM) === scope) s.add(p.id);
    return s;
  }, [scope, all, teamOf, roster.profiles]);
  const sums = useMemo(() => (only ? sumUsage(rows, only) : all), [rows, only, all]);

  const chipName = (id: string) => chips.find((c) => c.id === id)?.name ?? id;
  const person = (id: string) => roster.profiles.find((p) => p.id === id);
  const personName = (id: string) => {
    const p = person(id);
    return p ? displayName(p) : id;
  };
  const teamName = (id: string) => (id === NO_TEAM ? NO_TEAM : (roster.teams.find((t) => t.id === id)?.name ?? id));
  const show = (t: Tab) => {
    setTab(t);
    setOpen(null);
  };
  const toScope = (s: string) => {
    setScope(s);
    setOpen(null);
  };

  return (
    <section aria-label="Usage">
      <SectionHeader
        eyebrow="Analytics · Usage"
        title="Usage"
        actions={
          <div className="studioadmin-segmented" role="radiogroup" aria-label="Date range">
            {RANGES.map((d) => (
              <button key={d} type="button" role="radio" aria-checked={d === days} onClick={() => setDays(d)}>
                {d} days
              </button>
            ))}
          </div>
        }
      />
      {load.state === "loading" && <p role="status">Loading…</p>}
      {load.state === "none" && (
        <p className="chips-banner">
          Your studio server doesn't collect usage yet. Deploy the next tovel-server image and usage appears here — Tovel holds up to 7 days of counts on
          each machine until then.
        </p>
      )}
      {load.state === "failed" && (
        <p className="studioadmin-amber">
          Couldn't load usage — check the server connection.{" "}
          <button type="button" className="btn btn--small" onClick={() => void fetchRows()}>
            Retry
          </button>
        </p>
      )}
      {load.state === "ready" && (
        <>
          <p className="chips-muted">Since {load.sinceDay ? utcDay(load.sinceDay) : "—"} (UTC days)</p>
          <label>
            <span className="visually-hidden">Usage scope</span>
            <select aria-label="Usage scope" value={scope} onChange={(e) => toScope(e.target.value)}>
              <option value="">All teams</option>
              {teams.map((t) => (
                <option key={t.id ?? NO_TEAM} value={t.id ?? NO_TEAM}>
                  {t.name}
                </option>
              ))}
            </select>
          </label>
          <ul className="chips-tiles" aria-label="Usage totals">
            <li className="chips-tile">
              <span className="chips-tile__label">Active people</span>{" "}
              <span className="chips-tile__value">
                {count(sums.totals.people)}
                {!scope && ` / ${count(roster.profiles.length)}`}
              </span>
            </li>
            <li className="chips-tile">
              <span className="chips-tile__label">Chip opens</span> <span className="chips-tile__value">{count(sums.totals.opens)}</span>
            </li>
            <li className="chips-tile">
              <span className="chips-tile__label">Active time</span> <span className="chips-tile__value">{duration(sums.totals.seconds)}</span>
            </li>
          </ul>
          <div role="tablist" aria-label="Usage breakdown" className="studioadmin__tabs">
            {TABS.map((t) => (
              <button key={t.id} type="button" role="tab" aria-selected={tab === t.id} className="studioadmin__tab" onClick={() => show(t.id)}>
                {t.label}
              </button>
            ))}
          </div>
          {tab === "chips" &&
            (sums.chips.length ? (
              <table className="studioadmin-table" aria-label="Chips usage">
                <thead>
                  <tr>
                    <th>Chip</th>
                    <th>People</th>
                    <th>Opens</th>
                    <th>Active time</th>
                    <th>Top tools</th>
                  </tr>
                </thead>
                <tbody>
                  {sums.chips.map((c) => (
                    <Fragment key={c.id}>
                      <tr onClick={() => setOpen(open === c.id ? null : c.id)} className="chips-clickable">
                        <td>
                          {/* The row opens by pointer anywhere; the name is its button for the keyboard. */}
                          <button type="button" className="chips-rowbtn" aria-expanded={open === c.id} onClick={(e) => (e.stopPropagation(), setOpen(open === c.id ? null : c.id))}>
                            {chipName(c.id)}
                          </button>
                        </td>
                        <td>{count(c.people.size)}</td>
                        <td>{count(c.opens)}</td>
                        <td>{duration(c.seconds)}</td>
                        <td>{c.tools.length ? c.tools.slice(0, 3).map(([n]) => toolName(n)).join(" · ") : "—"}</td>
                      </tr>
                      {open === c.id && (
                        <tr>
                          <td colSpan={5}>
                            <div className="chips-columns">
                              <div>
                                <strong>Who uses it (active time)</strong>
                                {c.byPerson.length ? (
                                  <ul>
                                    {c.byPerson.map((p) => (
                                      <li key={p.username}>
                                        {personName(p.username)} — {duration(p.seconds)} · {count(p.opens)}×
                                      </li>
                                    ))}
                                  </ul>
                                ) : (
                                  <p>No one yet.</p>
                                )}
                              </div>
                              <div>
                                <strong>Tools used</strong>
                                {c.tools.length ? (
                                  <ul>
                                    {c.tools.slice(0, 12).map(([n, v]) => (
                                      <li key={n}>
                                        {toolName(n)} — {count(v)}
                                      </li>
                                    ))}
                                  </ul>
                                ) : (
                                  <p>No tool counts yet — this chip hasn't tagged its buttons with data-usage.</p>
                                )}
                              </div>
                            </div>
                          </td>
                        </tr>
                      )}
                    </Fragment>
                  ))}
                </tbody>
              </table>
            ) : (
              <p className="chips-muted">No chip usage in this range yet.</p>
            ))}
          {tab === "people" && (
            <>
              <input type="search" aria-label="Find a person" placeholder="Find a person" value={find} onChange={(e) => setFind(e.target.value)} />
              <PeopleTable
                people={sums.people.filter((p) => !find.trim() || `${personName(p.username)} ${p.username}`.toLowerCase().includes(find.trim().toLowerCase()))}
                open={open}
                setOpen={setOpen}
                personName={personName}
                known={(id) => !!person(id)}
                teamLabel={(id) => {
                  const t = teamOf.get(id);
                  return t ? teamName(t) : "—";
                }}
                chipName={chipName}
              />
            </>
          )}
          {tab === "teams" && (
            <>
              <table className="studioadmin-table" aria-label="Teams usage">
                <thead>
                  <tr>
                    <th>Team</th>
                    <th>Active</th>
                    <th>Opens</th>
                    <th>Active time</th>
                    <th>Top chips</th>
                  </tr>
                </thead>
                <tbody>
                  {teams.map((t) => (
                    <tr
                      key={t.id ?? NO_TEAM}
                      className="chips-clickable"
                      onClick={() => {
                        toScope(t.id ?? NO_TEAM);
                        show("people");
                      }}
                    >
                      <td>{t.name}</td>
                      <td>{t.members ? `${t.active} / ${t.members}` : count(t.active)}</td>
                      <td>{count(t.opens)}</td>
                      <td>{duration(t.seconds)}</td>
                      <td>{t.chips.slice(0, 3).map((c) => chipName(c.id)).join(" · ") || "—"}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              <p className="chips-muted">Click a team to see its people.</p>
            </>
          )}
          {tab === "core" && (
            <div className="chips-columns">
              <div>
                <strong>Pages (active time)</strong>
                {sums.core.pages.length ? (
                  <ul>
                    {sums.core.pages.map((p) => (
                      <li key={p.page}>
                        {pageName(p.page)} — {duration(p.seconds)} · {count(p.opens)}×
                      </li>
                    ))}
                  </ul>
                ) : (
                  <p>No page usage yet.</p>
                )}
              </div>
              <CountList title="Settings pages opened" empty="No Settings visits yet." list={sums.core.settings} name={settingsPageName} />
              <CountList title="Core tools" empty="No core tool counts yet." list={sums.core.tools} />
            </div>
          )}
        </>
      )}
    </section>
  );
}

function CountList(props: { title: string; empty: string; list: [string, number][]; name?: (n: string) => string }) {
  const name = props.name ?? toolName;
  return (
    <div>
      <strong>{props.title}</strong>
      {props.list.length ? (
        <ul>
          {props.list.map(([n, v]) => (
            <li key={n}>
              {name(n)} — {count(v)}
            </li>
          ))}
        </ul>
      ) : (
        <p>{props.empty}</p>
      )}
    </div>
  );
}

function PeopleTable(props: {
  people: ReturnType<typeof sumUsage>["people"];
  open: string | null;
  setOpen(v: string | null): void;
  personName(id: string): string;
  known(id: string): boolean;
  teamLabel(id: string): string;
  chipName(id: string): string;
}) {
  if (!props.people.length) return <p className="chips-muted">No one matches.</p>;
  return (
    <table className="studioadmin-table" aria-label="People usage">
      <thead>
        <tr>
          <th>Person</th>
          <th>Team</th>
          <th>Days</th>
          <th>Opens</th>
          <th>Active time</th>
          <th>Top chips</th>
        </tr>
      </thead>
      <tbody>
        {props.people.map((p) => (
          <Fragment key={p.username}>
            <tr className="chips-clickable" onClick={() => props.setOpen(props.open === p.username ? null : p.username)}>
              <td>
                <button
                  type="button"
                  className="chips-rowbtn"
                  aria-expanded={props.open === p.username}
                  onClick={(e) => (e.stopPropagation(), props.setOpen(props.open === p.username ? null : p.username))}
                >
                  {props.personName(p.username)}
                </button>
                {!props.known(p.username) && " · former staff"}
              </td>
              <td>{props.teamLabel(p.username)}</td>
              <td>{count(p.days)}</td>
              <td>{count(p.opens)}</td>
              <td>{duration(p.seconds)}</td>
              <td>{p.chips.slice(0, 3).map((c) => props.chipName(c.id)).join(" · ") || "—"}</td>
            </tr>
            {props.open === p.username && (
              <tr>
                <td colSpan={6}>
                  <div className="chips-columns">
                    <div>
                      <strong>Chips (active time)</strong>
                      {p.chips.length ? (
                        <ul>
                          {p.chips.map((c) => (
                            <li key={c.id}>
                              {props.chipName(c.id)} — {duration(c.seconds)} · {count(c.opens)}×
                            </li>
                          ))}
                        </ul>
                      ) : (
                        <p>No chip usage.</p>
                      )}
                    </div>
                    <div>
                      <strong>Tools used</strong>
                      {p.tools.size ? (
                        [...p.tools].map(([chip, tools]) => (
                          <div key={chip}>
                            <em>{chip === "_core" ? "Core app" : props.chipName(chip)}</em>
                            <ul>
                              {[...tools]
                                .sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]))
                                .map(([n, v]) => (
                                  <li key={n}>
                                    {toolName(n)} — {count(v)}
                                  </li>
                                ))}
                            </ul>
                          </div>
                        ))
                      ) : (
                        <p>No tool counts yet.</p>
                      )}
                    </div>
                  </div>
                </td>
              </tr>
            )}
          </Fragment>
        ))}
      </tbody>
    </table>
  );
}
