// The demo studio that `scripts/run --demo` starts: the fake team server on
// loopback holding the sample studio, signed in to as its admin, and beside
// it the fake cloud holding a sample cloud company (the government forms
// live only in a cloud company), which the program is pointed at. It writes
// what the program needs into the demo's own folder and runs until it is
// told to stop (SIGTERM or SIGINT); everything lives in memory, so nothing
// is kept.
//
//   node demo-studio.cjs <folder>
//
// <folder>/window.json   the main window's title and first local storage
//                        (the program reads it through TOVEL_DEMO_WINDOW)
// <folder>/cloud.json    the stand-in cloud's address and the person who
//                        signs in there, with the code (for scripts)
// <folder>/tovel-data    the program's data folder: a few sample chips, and
//                        settings naming the stand-in cloud (named so the
//                        sign-out wipe takes it for Tovel's own)
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startSampleCloud } from "./sample-cloud";
import { startSampleStudio } from "./sample-studio";

const demoTitle = "Tovel — demo studio: a stand-in server and cloud with sample data, nothing is kept";

// Sample chips with a web part only, installed on this device.
const sampleChips = [
  { id: "asset-board", label: "Asset Board", text: "The studio's assets by show and stage. (Sample chip: a stand-in with no data of its own.)" },
  { id: "shot-tracker", label: "Shot Tracker", text: "Shots, their owners and their review state. (Sample chip: a stand-in with no data of its own.)" },
  { id: "mood-board", label: "Mood Board", text: "Reference images pinned by the team. (Sample chip: a stand-in with no data of its own.)" },
];

function installChips(data: string) {
  for (const [i, c] of sampleChips.entries()) {
    const dir = join(data, "plugins", c.id, "1.0.0");
    mkdirSync(dir, { recursive: true });
    const manifest = {
      schemaVersion: 1,
      id: c.id,
      version: "1.0.0",
      engineApiRange: "0.25.0",
      entry: { ui: "ui.js" },
      label: c.label,
      surfaces: { tile: { label: c.label, order: i + 1 } },
    };
    writeFileSync(join(dir, "manifest.json"), JSON.stringify(manifest, null, 2));
    writeFileSync(
      join(dir, "ui.js"),
      `const { react } = window.TovelSDK;\nexport default { Detail: () => react.createElement("p", null, ${JSON.stringify(c.text)}) };\n`,
    );
  }
  writeFileSync(join(data, "modules.json"), JSON.stringify({ modules: sampleChips.map((c) => ({ id: c.id })), source: "local", updatedAt: 0 }));
}

async function main() {
  const folder = process.argv[2];
  if (!folder) {
    process.stderr.write("usage: demo-studio <folder>\n");
    process.exit(2);
  }
  const studio = await startSampleStudio();
  const online = await startSampleCloud();
  // A real sign-in on the stand-in, as the sign-in screen does it.
  const login = await fetch(`${studio.team.url}/v1/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ username: studio.owner.username, password: studio.owner.password, keepSignedIn: true }),
  });
  const session = (await login.json()) as { token?: string; role?: string };
  if (!login.ok || typeof session.token !== "string") throw new Error(`the stand-in refused the admin's sign-in (${login.status})`);
  const now = Date.now();
  const storage: Record<string, string> = {
    // The sign-in screen's "Server options" address.
    "tovel.server.url": studio.team.url,
    "tovel.server.token": session.token,
    "tovel.server.user": studio.owner.username,
    "tovel.server.role": session.role ?? "admin",
    "tovel.server.lastAuth": String(now),
    "tovel.server.keep": "1",
    // This device has already moved to the cloud sign-in once, so the
    // studio session stays; the admin's and the member's first runs are
    // done, so the hub is not covered; Company Admin is pinned.
    "tovel.cloud.moveFromStudio": JSON.stringify({ at: now, email: null }),
    [`tovel.onboarded.${studio.owner.username}`]: "1",
    [`tovel.onboarded.${studio.member.username}`]: "1",
    "tovel.sidebar.pinsReset": "2026-11-08",
    "tovel.sidebar.pins": JSON.stringify(["studioadmin"]),
  };
  const data = join(folder, "tovel-data");
  mkdirSync(data, { recursive: true });
  installChips(data);
  // The program's cloud is the stand-in (a loopback address is accepted
  // over plain http); a code sign-in there keeps its session in the key
  // store scripts/run starts for the demo.
  writeFileSync(join(data, "settings.json"), JSON.stringify({ launchAtLogin: false, cloudUrl: online.cloud.url, cloudPublishableKey: online.cloud.key }, null, 2));
  writeFileSync(
    join(folder, "cloud.json"),
    JSON.stringify({ url: online.cloud.url, key: online.cloud.key, org: online.company.org_id, email: online.person.email, code: online.person.code, handle: online.person.handle }),
    { mode: 0o600 },
  );
  // Last: scripts/run starts the program once this file is there.
  writeFileSync(join(folder, "window.json"), JSON.stringify({ title: demoTitle, storage }), { mode: 0o600 });
  process.stdout.write(
    [
      `demo studio: a stand-in team server at ${studio.team.url}, holding sample data only; nothing is kept.`,
      `demo studio: signed in as the admin ${studio.owner.username} (${studio.owner.displayName}).`,
      `demo studio: to try a plain member, sign out and sign in as ${studio.member.username} with the password ${studio.member.password}`,
      `demo studio: (the sign-in screen's "Server options" already points at the stand-in).`,
      `demo studio: a stand-in cloud at ${online.cloud.url} holds the cloud company ${online.company.name} with the government forms (sample data only).`,
      `demo studio: to try it, sign out and sign in with the work email ${online.person.email}; the code is ${online.person.code}`,
      `demo studio: (My Profile › My forms: NI 4 and TD 1, each with what to know before you fill it).`,
      "",
    ].join("\n"),
  );
  const stop = async () => {
    await studio.team.close().catch(() => {});
    await online.cloud.close().catch(() => {});
    process.exit(0);
  };
  process.on("SIGTERM", () => void stop());
  process.on("SIGINT", () => void stop());
}

main().catch((e) => {
  process.stderr.write(`demo studio: ${e instanceof Error ? e.message : String(e)}\n`);
  process.exit(1);
});
