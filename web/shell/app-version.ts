// The program's version, in one place. In the desktop program the back end
// reports it (the framework's app information operation, from the build's one
// version setting); the page asks once and keeps the answer. A plain browser
// has no back end: the web build names the version of its own package, which
// is the same setting.
import { version as packageVersion } from "../package.json";
import { callEngine, hasEngine } from "./engine";

let known: string | null = null;
let asking: Promise<string> | null = null;

// The version as the back end reports it (the package's outside the desktop
// program, or when the back end cannot say).
export function loadAppVersion(): Promise<string> {
  if (!hasEngine()) return Promise.resolve(packageVersion);
  asking ??= callEngine<string>("plugin:app|version").then(
    (v) => (known = typeof v === "string" && v ? v : packageVersion),
    () => {
      asking = null;
      return packageVersion;
    },
  );
  return asking;
}

// What is known now, for texts built at once; starts the question when it
// was not asked yet.
export function appVersion(): string {
  if (known === null) void loadAppVersion();
  return known ?? packageVersion;
}
