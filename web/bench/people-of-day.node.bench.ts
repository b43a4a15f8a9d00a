// People of the day for 2,000 employees with 10,000 leave and 10,000 WFH
// requests, against a pass that only indexes the same records by handle
// (the least any answer must do), in the same process and run.
import { it } from "vitest";
import { handleKey, peopleOfDay, type DirectoryEntry } from "../surfaces/home/rules";

function fixture() {
  const day = 86400000;
  const start = new Date("2026-01-05T00:00:00").getTime();
  const employees = Array.from({ length: 2000 }, (_, i) => ({
    username: `user${i}@studio.test`,
    name: `User ${i}`,
    team: `Team ${i % 40}`,
    status: ["office", "remote", "wfh"][i % 3],
    f: { statusNote: start },
  }));
  const directory: DirectoryEntry[] = employees.map((e, i) => ({
    handle: `USER${i}`,
    name: e.name,
    team: e.team,
    subTeam: "",
    photo: null,
    role: "",
    email: e.username,
    admin: false,
    portfolio: null,
    functions: null,
  }));
  const leave = Array.from({ length: 10000 }, (_, i) => ({
    employee: `user${i % 2000}`,
    type: ["annual", "sick", "pto"][i % 3],
    status: ["approved", "pending", "denied"][i % 3],
    startDate: start + (i % 90) * day,
    endDate: start + ((i % 90) + (i % 5)) * day,
    portion: i % 7 === 0 ? "half" : "full",
    halfPeriod: i % 2 ? "am" : "pm",
  }));
  const wfh = Array.from({ length: 10000 }, (_, i) => ({
    employee: `user${(i * 7) % 2000}`,
    status: i % 4 ? "approved" : "pending",
    date: start + (i % 60) * day,
    recurrence: ["once", "weekly", "biweekly", "monthly"][i % 4],
    weekdays: [1 + (i % 5)],
  }));
  return { employees, directory, leave, wfh, now: start + 36 * day + 10 * 3600000 };
}

function indexOnly(f: ReturnType<typeof fixture>) {
  const byHandle = new Map<string, { leave: unknown[]; wfh: unknown[] }>();
  const slot = (h: unknown) => {
    const k = handleKey(h);
    let s = byHandle.get(k);
    if (!s) byHandle.set(k, (s = { leave: [], wfh: [] }));
    return s;
  };
  for (const e of f.employees) slot(e.username);
  for (const d of f.directory) slot(d.handle);
  for (const r of f.leave) slot(r.employee).leave.push(r);
  for (const r of f.wfh) slot(r.employee).wfh.push(r);
  return byHandle.size;
}

function median(fn: () => unknown, rounds: number): number {
  const times: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    fn();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

it("people of the day against indexing by handle", () => {
  const f = fixture();
  for (let i = 0; i < 5; i++) {
    peopleOfDay(f.employees, f.directory, f.leave, f.wfh, f.now);
    indexOnly(f);
  }
  const ours = median(() => peopleOfDay(f.employees, f.directory, f.leave, f.wfh, f.now), 31);
  const base = median(() => indexOnly(f), 31);
  const people = peopleOfDay(f.employees, f.directory, f.leave, f.wfh, f.now);
  console.log(
    `people of the day: ${ours.toFixed(2)} ms for ${people.length} people, index by handle ${base.toFixed(2)} ms, ratio ${(ours / base).toFixed(2)}`,
  );
});
