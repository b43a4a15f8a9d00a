// Review annotations as plain data, and the rules that turn the flat lists
// of annotations and comments into numbered pins, view labels and threads.
// Nothing here touches storage, the server or React.

export const NORM_VERSION = 2;
export const REVIEW_FEATURES = ["draft", "shapes", "groups", "resolve", "threads", "hideOthers", "ticks", "thumb"] as const;

export type Vec3 = [number, number, number];
export type CameraPose = { position: Vec3; target: Vec3; fovDeg: number };
export const ZERO_POSE: CameraPose = { position: [0, 0, 0], target: [0, 0, 0], fovDeg: 0 };

export type Stroke = { points: unknown[]; shape?: { a: [number, number]; b?: [number, number] }; [k: string]: unknown };
export type DrawRecord = { version: 2; normVersion: 2; pose: CameraPose; canvas: { w: number; h: number }; strokes: Stroke[] };
export type AnimStamp = { clip: number; take: string; t: number; frame: number };
export type Resolution = { by: string; at: number };

export type Annotation = {
  id: string;
  assetId: string;
  kind: "pin" | "ink";
  author: string;
  createdAt: number;
  updatedAt: number;
  normVersion: number;
  note: string;
  commentId?: string;
  groupId?: string;
  deleted?: boolean;
  resolvedLocal?: Resolution;
  color?: string;
  assetVer?: unknown;
  anim?: unknown;
  pos?: number[];
  view?: unknown;
  draw?: DrawRecord;
  [k: string]: unknown;
};

export type Comment = {
  id: string;
  assetId: string;
  author: string;
  body: string;
  createdAt: number;
  updatedAt: number;
  annotationId?: string;
  deleted?: boolean;
};

export type Resolutions = Record<string, Resolution>;

export type ReviewItem = {
  id: string;
  rootKind: "pin" | "ink" | "comment";
  author: string;
  createdAt: number;
  note: string;
  members: Annotation[];
  pins: { id: string; num: number; color?: string; pos: number[] }[];
  hasInk: boolean;
  t?: number;
  view?: CameraPose;
  assetVer?: unknown;
  anim?: AnimStamp;
  resolved: boolean;
  resolvedBy?: string;
  resolvedAt?: number;
  comments: Comment[];
};

const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isVec3 = (v: unknown): v is Vec3 => Array.isArray(v) && v.length === 3 && v.every(isNum);

// A pose counts only with a positive field of view; the zero pose is "no 3D view".
export function validPose(v: unknown): v is CameraPose {
  if (!v || typeof v !== "object") return false;
  const p = v as Partial<CameraPose>;
  return isVec3(p.position) && isVec3(p.target) && isNum(p.fovDeg) && p.fovDeg > 0;
}

// A freehand stroke needs enough points to be a line rather than a tap.
export const countsAsFreehand = (s: { points?: unknown[] }) => Array.isArray(s.points) && s.points.length >= 6;
// A shape (arrow, box, ellipse, label) counts by its anchor points alone.
export const countsAsStroke = (s: { points?: unknown[]; shape?: unknown }) => (!!s.shape && typeof s.shape === "object") || countsAsFreehand(s);

export function drawRecord(pose: CameraPose, canvas: { w: number; h: number }, strokes: Stroke[]): DrawRecord {
  const side = (n: number) => (isNum(n) && n > 0 ? n : 1);
  return {
    version: 2,
    normVersion: 2,
    pose,
    canvas: { w: side(canvas.w), h: side(canvas.h) },
    strokes: strokes.map((s) => ({ ...s, points: Array.isArray(s.points) ? [...s.points] : [] })),
  };
}

// An animation stamp as stored, or null when the value is not one.
export function animStamp(v: unknown): AnimStamp | null {
  if (!v || typeof v !== "object") return null;
  const s = v as Record<string, unknown>;
  if (!Number.isInteger(s.clip) || (s.clip as number) < 0) return null;
  if (!isNum(s.t) || s.t < 0) return null;
  if (!isNum(s.frame) || s.frame < 0) return null;
  if (s.take !== undefined && s.take !== null && typeof s.take !== "string") return null;
  return { clip: s.clip as number, take: typeof s.take === "string" ? s.take : "", t: s.t, frame: Math.round(s.frame) };
}

export function stampAt(clip: number, t: number, fps?: number, take = ""): AnimStamp | null {
  const rate = isNum(fps) && fps > 0 ? fps : 30;
  return animStamp({ clip, take, t, frame: Math.round(t * rate) });
}

export function animStampLabel(stamp: unknown): string {
  const s = (stamp ?? {}) as { frame?: unknown; t?: unknown };
  const frame = isNum(s.frame) && s.frame > 0 ? s.frame : 0;
  const t = isNum(s.t) && s.t > 0 ? s.t : 0;
  return `F${Math.round(frame) + 1} · ${t.toFixed(2)}s`;
}

const byCreation = <T extends { createdAt: number }>(list: T[]) =>
  list.map((x, i) => [x, i] as const).sort((a, b) => a[0].createdAt - b[0].createdAt || a[1] - b[1]).map(([x]) => x);

export function pinNumbers(annotations: Annotation[]): Map<string, number> {
  const out = new Map<string, number>();
  let n = 0;
  for (const a of byCreation(annotations.filter((a) => !a.deleted && a.kind === "pin"))) out.set(a.id, ++n);
  return out;
}

const poseKey = (p: CameraPose) => [...p.position, ...p.target, p.fovDeg].map((x) => x.toFixed(3)).join(",");

export function viewLabels(annotations: Annotation[]): Map<string, string> {
  const out = new Map<string, string>();
  const seen = new Map<string, number>();
  for (const a of byCreation(annotations)) {
    if (!validPose(a.view)) continue;
    const k = poseKey(a.view);
    let n = seen.get(k);
    if (n === undefined) seen.set(k, (n = seen.size + 1));
    out.set(a.id, `View ${n}`);
  }
  return out;
}

function rootIn(byId: Map<string, Annotation>, a: Annotation): string {
  const g = a.groupId;
  if (!g || g === a.id) return a.id;
  const head = byId.get(g);
  if (head && (!head.groupId || head.groupId === head.id)) return head.id;
  return a.id;
}

export function rootOf(annotations: Annotation[], id: string): string {
  const live = annotations.filter((a) => !a.deleted);
  const byId = new Map(live.map((a) => [a.id, a]));
  const a = byId.get(id);
  return a ? rootIn(byId, a) : id;
}

const MAX_REPLY_STEPS = 32;

export function reviewItems(annotations: Annotation[], comments: Comment[], resolutions: Resolutions = {}): ReviewItem[] {
  const live = byCreation(annotations.filter((a) => !a.deleted));
  const liveComments = byCreation(comments.filter((c) => !c.deleted));
  const byId = new Map(live.map((a) => [a.id, a]));
  const commentById = new Map(liveComments.map((c) => [c.id, c]));
  const nums = pinNumbers(live);

  const groups = new Map<string, Annotation[]>();
  for (const a of live) {
    const r = rootIn(byId, a);
    const g = groups.get(r) ?? [];
    if (r === a.id) g.unshift(a);
    else g.push(a);
    groups.set(r, g);
  }

  // Follow a comment's answer chain to the group or free thread it joins.
  const threadOf = (c: Comment): string => {
    let cur = c;
    for (let step = 0; step < MAX_REPLY_STEPS; step++) {
      const to = cur.annotationId;
      if (!to || to === cur.id) return cur.id;
      const a = byId.get(to);
      if (a) return rootIn(byId, a);
      const next = commentById.get(to);
      if (!next) return cur.id;
      cur = next;
    }
    return cur.id;
  };
  const threads = new Map<string, Comment[]>();
  for (const c of liveComments) {
    const t = threadOf(c);
    const list = threads.get(t) ?? [];
    list.push(c);
    threads.set(t, list);
  }

  const resolution = (id: string, local?: Resolution) => {
    const r = resolutions[id] ?? local;
    return r ? { resolved: true, resolvedBy: r.by, resolvedAt: r.at } : { resolved: false };
  };

  const items: ReviewItem[] = [];
  for (const [rootId, members] of groups) {
    const root = members[0];
    const first = <T>(pick: (a: Annotation) => T | undefined) => {
      for (const m of members) {
        const v = pick(m);
        if (v !== undefined && v !== null) return v;
      }
      return undefined;
    };
    const timeMember = members.find((m) => !validPose(m.view));
    const t = timeMember && Array.isArray(timeMember.pos) && isNum(timeMember.pos[2]) ? timeMember.pos[2] : undefined;
    items.push({
      id: rootId,
      rootKind: root.kind,
      author: root.author,
      createdAt: root.createdAt,
      note: typeof root.note === "string" ? root.note : "",
      members,
      pins: members
        .filter((m) => m.kind === "pin" && Array.isArray(m.pos))
        .map((m) => ({ id: m.id, num: nums.get(m.id) ?? 0, color: m.color, pos: m.pos as number[] })),
      hasInk: members.some((m) => m.kind === "ink"),
      t,
      view: first((m) => (validPose(m.view) ? m.view : validPose(m.draw?.pose) ? m.draw.pose : undefined)),
      assetVer: first((m) => m.assetVer),
      anim: first((m) => animStamp(m.anim) ?? undefined),
      ...resolution(rootId, root.resolvedLocal),
      comments: threads.get(rootId) ?? [],
    });
  }
  for (const c of liveComments) {
    if (threadOf(c) !== c.id || byId.has(c.id)) continue;
    items.push({
      id: c.id,
      rootKind: "comment",
      author: c.author,
      createdAt: c.createdAt,
      note: c.body ?? "",
      members: [],
      pins: [],
      hasInk: false,
      ...resolution(c.id),
      comments: (threads.get(c.id) ?? []).filter((x) => x.id !== c.id),
    });
  }
  return byCreation(items);
}

export const DEFAULT_MARKER_COLOR = "#ff4d6d";

// The ticks a clip's timeline shows, one per item stamped on that clip.
export function timelineMarkers(items: ReviewItem[], clip: number, memberColor?: (item: ReviewItem) => string | undefined) {
  const out: { id: string; t: number; color: string; resolved: boolean; tip: string }[] = [];
  for (const it of items) {
    if (!it.anim || it.anim.clip !== clip) continue;
    const color = it.pins.find((p) => p.color)?.color ?? it.members.find((m) => m.color)?.color ?? memberColor?.(it) ?? DEFAULT_MARKER_COLOR;
    out.push({ id: it.id, t: it.anim.t, color, resolved: it.resolved, tip: `Jump to comment at ${animStampLabel(it.anim)}` });
  }
  return out;
}

// The markup tools the review surfaces offer, with their keys and texts.
export const REVIEW_TOOLS = [
  { tool: "select", key: "v", tip: "Select & move around — click a pin to open its thread", hint: "Pick a tool on the left to mark up this {noun}" },
  { tool: "pin", key: "c", tip: "Pin a comment to a spot", hint: "Click anywhere to drop a pin and write a note" },
  { tool: "pen", key: "p", tip: "Freehand pen — Shift for straight lines", hint: "Draw freehand — Shift for straight lines" },
  { tool: "arrow", key: "a", tip: "Arrow", hint: "Drag to point at something" },
  { tool: "box", key: "r", tip: "Rectangle", hint: "Drag to frame an area" },
  { tool: "ellipse", key: "o", tip: "Ellipse", hint: "Drag to circle an area" },
  { tool: "text", key: "t", tip: "Text label", hint: "Click to place a label" },
  { tool: "eraser", key: "e", tip: "Erase your marks", hint: "Click a mark of yours to remove it" },
] as const;
export const toolHint = (tool: (typeof REVIEW_TOOLS)[number], noun = "image") => tool.hint.replace("{noun}", noun);
export const PEN_COLORS = ["#ff4d6d", "#ffb020", "#2fa36b", "#4fd8eb", "#f4f6fa"] as const;
export const DEFAULT_PEN = { color: PEN_COLORS[0], size: 4, opacity: 1 };
export const STROKE_SIZES = [
  { label: "S", size: 3, dot: 4 },
  { label: "M", size: 5, dot: 7 },
  { label: "L", size: 9, dot: 11 },
] as const;
export const RESOLVED_COLOR = "#5c6064";
export const CLICK_SLOP_PX = 5;

// Whether a key press undoes or redoes a draft; null for anything else.
export function draftKey(e: { key: string; ctrlKey?: boolean; metaKey?: boolean; shiftKey?: boolean; altKey?: boolean }): "undo" | "redo" | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  const k = e.key.toLowerCase();
  if (k === "z") return e.shiftKey ? "redo" : "undo";
  if (k === "y") return "redo";
  return null;
}
