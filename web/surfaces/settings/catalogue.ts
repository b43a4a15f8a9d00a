// The groups and the fixed catalogue of settings, which of them this person
// sees, deep links into them and the search over them.

export interface SettingsEnv {
  popOut: boolean;
  sideload: boolean | null; // null while the answer is pending
}

// The groups live with the shell, which counts their visits and whose
// usage view names them.
export { settingsGroups, type SettingsGroup } from "../../shell/settings-groups";
import { settingsGroups } from "../../shell/settings-groups";

export interface SettingsEntry {
  id: string;
  group: string;
  title: string;
  description: string;
  keywords: string[];
  needs?: "popOut" | "sideload";
}

const e = (id: string, group: string, title: string, description: string, keywords: string, needs?: "popOut" | "sideload"): SettingsEntry => ({
  id,
  group,
  title,
  description,
  keywords: keywords.split(", "),
  ...(needs ? { needs } : {}),
});

export const SettingsCatalogue: SettingsEntry[] = [
  e("theme", "appearance", "Theme", "Light, dark, or follow your device", "dark mode, light mode, night mode, follow system, system, colour scheme, color scheme, dark, light, black, white"),
  e("accent", "appearance", "Accent colour", "The colour of buttons and highlights", "color, colour, highlight, brand, tint, orange, blue, green, purple"),
  e("background", "appearance", "Background", "The tint behind your workspace", "canvas, tint, charcoal, graphite, midnight, espresso, backdrop"),
  e("photo", "appearance", "Background photo", "A picture behind your workspace", "picture, image, wallpaper, photo, lamp"),
  e("glass", "appearance", "Liquid Glass", "See-through panels", "transparency, transparent, see-through, blur, frosted, glass, effects"),
  e("font", "appearance", "Font", "The typeface used across the app", "typeface, text, letters, type, segoe, mono"),
  e("scale", "appearance", "Display scale", "Make everything bigger or smaller", "zoom, size, text size, font size, bigger, smaller, larger, magnify, scale"),
  e("resetlook", "appearance", "Restore default appearance", "Put the look back the way it came", "reset, default, defaults, undo"),
  e("chipnotifications", "notifications", "Chip notifications", "Mute a chip's bell and badge", "notification, mute, bell, badge, alerts, alert, quiet, silence, notify, do not disturb"),
  e("chipopen", "general", "Open chips", "In the app or in a new window", "window, windows, pop out, new window, tabs, open", "popOut"),
  e("launch", "general", "Launch at login", "Open the app when you sign in to this computer", "startup, start up, boot, autostart, login, open at login, start automatically"),
  e("tour", "general", "Welcome tour", "Go through the first-time setup again", "onboarding, setup, tutorial, intro, introduction, walkthrough, getting started, re-run"),
  e("yourdata", "privacy", "Your data", "Where your company's records are kept", "privacy, cloud, stored, storage, security, secure, where"),
  e("usage", "privacy", "Usage data", "The usage counts your company's admins see", "telemetry, tracking, analytics, statistics, what admins see, counts, monitoring"),
  e("trash", "privacy", "Trash", "Restore things you deleted in the last 30 days", "deleted, delete, restore, recover, undelete, bin, recycle, rubbish, garbage"),
  e("datafolder", "privacy", "Data folder", "Show where the app keeps files on this computer", "files, folder, location, reveal, finder, explorer, cache"),
  e("remove", "privacy", "Remove from this device", "Erase everything the app stored on this computer", "uninstall, wipe, erase, delete local data, remove tovel, clean up, reset device"),
  e("connectai", "aiassistants", "Connect your AI assistant", "The address and steps for ChatGPT or Claude", "chatgpt, claude, assistant, ai, connector, mcp, connect, copilot, openai, anthropic"),
  e("aiapps", "aiassistants", "Connected assistants", "Assistants that work as you, and how to disconnect them", "chatgpt, claude, assistant, ai, disconnect, connected apps, oauth, access"),
  e("integrations", "connections", "Tool integrations", "Pair Unreal, Painter and Maya with your account", "unreal, painter, substance, maya, pair, pairing, plugin, dcc, link, bridge"),
  e("agentaccess", "connections", "Agent Access", "Let an AI agent on this computer work in the app as you", "mcp, ai agent, agent, claude code, automation, automate"),
  e("studiovpn", "connections", "Company VPN", "Reach your company server from anywhere", "vpn, wireguard, remote, network, tunnel, server"),
  e("localchips", "connections", "Local chips", "Install a chip from a file on this computer only", "sideload, install chip, chip file, .chip, plugin, add chip", "sideload"),
  e("updates", "about", "App version & updates", "Which version you have, and new ones", "version, update, updates, upgrade, release, check for updates, latest, new version, about"),
  e("device", "about", "This computer", "Hardware details for reporting a problem", "hardware, specs, cpu, processor, gpu, graphics, memory, ram, info, device, machine, system information"),
];

export function isListed(entry: SettingsEntry, env: SettingsEnv): boolean {
  if (entry.needs === "popOut") return env.popOut;
  if (entry.needs === "sideload") return env.sideload !== false;
  return true;
}

export const listedEntries = (env: SettingsEnv) => SettingsCatalogue.filter((x) => isListed(x, env));
export const listedGroups = (env: SettingsEnv) => {
  const entries = listedEntries(env);
  return settingsGroups.filter((g) => entries.some((x) => x.group === g.id));
};
export const groupById = (id: string) => settingsGroups.find((g) => g.id === id) ?? null;

const aliases: Record<string, string> = { info: "device" };

// A route names an entry (its last segment, through the aliases) or a group
// (the whole route or its first segment).
export function resolveSettingsRoute(route: string | null | undefined, env: SettingsEnv): { group: string; focus?: string } | null {
  const r = (route ?? "").trim();
  if (!r) return null;
  const last = r.split("/").pop() ?? "";
  const word = aliases[last] ?? last;
  const entry = listedEntries(env).find((x) => x.id === word);
  if (entry) return { group: entry.group, focus: entry.id };
  const groups = listedGroups(env);
  const head = r.split("/")[0];
  const group = groups.find((g) => g.id === r) ?? groups.find((g) => g.id === head);
  return group ? { group: group.id } : null;
}

// Lower case, accents taken off, every run of other characters than
// letters, digits and "." one blank.
export function normalise(text: string): string {
  return text
    .toLowerCase()
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .replace(/[^a-z0-9.]+/g, " ")
    .trim();
}

type Values = [whole: number, prefix: number, substring: number];

function score(word: string, text: string, [whole, prefix, sub]: Values): number {
  const words = text.split(" ");
  if (words.includes(word)) return whole;
  if (words.some((w) => w.startsWith(word))) return prefix;
  if (word.length >= 3 && text.includes(word)) return sub;
  return 0;
}

export interface SettingsHit {
  id: string;
  group: string;
  title: string;
  description: string;
}

export function searchSettings(query: string, env: SettingsEnv): SettingsHit[] {
  const q = normalise(query);
  if (!q) return [];
  const words = q.split(" ");
  const scored: { hit: SettingsHit; total: number }[] = [];
  for (const entry of listedEntries(env)) {
    const title = normalise(entry.title);
    const keywords = entry.keywords.map(normalise);
    const description = normalise(entry.description);
    const group = normalise(groupById(entry.group)?.label ?? "");
    let total = 0;
    let excluded = false;
    for (const w of words) {
      const best = Math.max(
        score(w, title, [60, 45, 20]),
        ...keywords.map((k) => score(w, k, [40, 30, 10])),
        score(w, description, [15, 10, 4]),
        score(w, group, [12, 8, 0]),
      );
      if (best === 0) {
        excluded = true;
        break;
      }
      total += best;
    }
    if (excluded) continue;
    if (q === title || keywords.includes(q)) total += 50;
    else if (title.startsWith(q)) total += 30;
    else if (keywords.some((k) => k.startsWith(q))) total += 15;
    scored.push({ hit: { id: entry.id, group: entry.group, title: entry.title, description: entry.description }, total });
  }
  scored.sort((a, b) => b.total - a.total || a.hit.title.localeCompare(b.hit.title));
  return scored.slice(0, 12).map((s) => s.hit);
}
