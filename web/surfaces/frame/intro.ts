// The launch intro after the move from team-server sign-in to the cloud:
// due while the move record says "pending", "seen" once finished or skipped.
import { cell } from "../../shell/cells";
import { moveRecord, writeMoveRecord } from "../../shell/startup";

export const introPending = cell<boolean>(moveRecord()?.intro === "pending");

export function markIntroSeen() {
  const r = moveRecord();
  if (r) writeMoveRecord({ ...r, intro: "seen" });
  introPending.set(false);
}

// Re-read after the move has run at start-up.
export function refreshIntro() {
  introPending.set(moveRecord()?.intro === "pending");
}

export interface IntroScene {
  id: string;
  seconds: number | null; // null: the last scene waits for the person
  kicker: string;
  title: string;
  text?: string;
}

export const portalAddress: string = (import.meta.env?.VITE_TOVEL_PORTAL_URL as string | undefined) ?? "your company's portal";

export const introScenes: IntroScene[] = [
  { id: "Welcome", seconds: 6, kicker: "A new chapter", title: "At work, at home or on the go.", text: "Access anywhere." },
  { id: "On the go", seconds: 7, kicker: "Now on your phone", title: "Work on the go.", text: "Request time off and check your tasks right from your phone." },
  { id: "Flow", seconds: 7, kicker: "Flow, rebuilt", title: "Your tasks, always with you.", text: "Faster, with drag and drop and previews on any screen." },
  { id: "Wiki", seconds: 8, kicker: "BookStack is now Wiki", title: "Answers, one search away.", text: "Every page came with you. Now it's right inside your workspace." },
  { id: "Home", seconds: 7, kicker: "Your new Home", title: "Your day at a glance." },
  { id: "Sign in", seconds: 8, kicker: "No more passwords", title: "Sign in with just your email.", text: "We email you a one-time code. Nothing to remember." },
  { id: "Ready", seconds: null, kicker: "Welcome.", title: "Let's go", text: `On your phone, open ${portalAddress} in the browser.` },
];

// The scene after a key press, or "end" / null (no change).
export function introKey(key: string, at: number, count: number): number | "end" | "replay" | "pause" | null {
  if (key === "Escape") return "end";
  if (key === "ArrowRight" || key === " ") return at + 1 >= count ? "end" : at + 1;
  if (key === "ArrowLeft") return Math.max(0, at - 1);
  if (key === "r") return "replay";
  if (key === "p") return "pause";
  return null;
}
