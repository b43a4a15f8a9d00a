// Review stages for pictures and videos: the picture with its numbered pins
// and drawn marks, the markup tools with their keys, the unposted draft
// (undo, redo, post) and, for videos, the timeline's comment ticks and a
// strip of frames. The review state comes from TovelSDK.review's hooks: a
// chip passes `review` (useReview) and `draft` (useDraft) of its asset.
import { memo, useEffect, useMemo, useRef, useState, type PointerEvent as RPointerEvent } from "react";
import type { DraftMark } from "../review";
import {
  animStampLabel,
  CLICK_SLOP_PX,
  countsAsFreehand,
  DEFAULT_PEN,
  draftKey,
  PEN_COLORS,
  RESOLVED_COLOR,
  REVIEW_TOOLS,
  reviewItems,
  stampAt,
  STROKE_SIZES,
  timelineMarkers,
  toolHint,
  type Annotation,
  type Comment,
  type ReviewItem,
  type Resolutions,
} from "../review-items";

type Tool = (typeof REVIEW_TOOLS)[number]["tool"];
type Pt = [number, number];

export interface ReviewLike {
  annotations: Annotation[];
  comments: Comment[];
  resolutions: Resolutions;
}
export interface DraftLike {
  marks: DraftMark[];
  count: number;
  canUndo: boolean;
  canRedo: boolean;
  setAnchor(a: { canvas?: { w: number; h: number }; t?: number } | null): void;
  add(mark: DraftMark): void;
  remove(id: string): void;
  undo(): void;
  redo(): void;
  discard(): void;
  post(o?: { note?: string; assetVer?: unknown; anim?: unknown }): unknown;
}

export interface MediaStageProps {
  src: string;
  alt?: string;
  review?: ReviewLike;
  draft?: DraftLike;
  // What the hint calls the asset ("image" by default).
  noun?: string;
  assetVer?: unknown;
  onOpenItem?: (id: string) => void;
  className?: string;
}

let seq = 0;
const markId = () => (typeof crypto !== "undefined" && crypto.randomUUID ? crypto.randomUUID() : `mark_${Date.now().toString(36)}_${(seq++).toString(36)}`);

// Keys typed into a field are the field's, never a tool's.
export function typingInField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  const tag = el.tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select" || el.isContentEditable === true;
}

export function toolForKey(key: string): Tool | null {
  return REVIEW_TOOLS.find((t) => t.key === key.toLowerCase())?.tool ?? null;
}

function useToolKeys(setTool: (t: Tool) => void, draft: DraftLike | undefined) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (typingInField(e.target)) return;
      const d = draftKey(e);
      if (d && draft) {
        e.preventDefault();
        if (d === "undo") draft.undo();
        else draft.redo();
        return;
      }
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      const t = toolForKey(e.key);
      if (t) setTool(t);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [setTool, draft]);
}

function Toolbar(props: { tool: Tool; setTool: (t: Tool) => void; color: string; setColor: (c: string) => void; size: number; setSize: (n: number) => void }) {
  return (
    <div className="kit-media__tools" role="toolbar" aria-label="Markup tools" aria-orientation="vertical">
      {REVIEW_TOOLS.map((t) => (
        <button key={t.tool} type="button" title={t.tip} aria-label={t.tip} aria-pressed={props.tool === t.tool} data-tool={t.tool} onClick={() => props.setTool(t.tool)}>
          {t.key.toUpperCase()}
        </button>
      ))}
      {PEN_COLORS.map((c) => (
        <button key={c} type="button" aria-label={`Colour ${c}`} aria-pressed={props.color === c} className="kit-media__swatch" style={{ background: c }} onClick={() => props.setColor(c)} />
      ))}
      {STROKE_SIZES.map((s) => (
        <button key={s.label} type="button" aria-label={`Size ${s.label}`} aria-pressed={props.size === s.size} onClick={() => props.setSize(s.size)}>
          <span className="kit-media__dot" style={{ width: s.dot, height: s.dot }} />
        </button>
      ))}
    </div>
  );
}

function shapePath(m: DraftMark | { points?: unknown; shape?: { a: Pt; b?: Pt }; tool?: unknown }, w: number, h: number): string {
  const sh = (m as { shape?: { a: Pt; b?: Pt } }).shape;
  const tool = (m as { tool?: unknown }).tool;
  if (sh && sh.b) {
    const [ax, ay] = [sh.a[0] * w, sh.a[1] * h];
    const [bx, by] = [sh.b[0] * w, sh.b[1] * h];
    if (tool === "box") return `M${ax},${ay}H${bx}V${by}H${ax}Z`;
    if (tool === "ellipse") {
      const rx = Math.abs(bx - ax) / 2;
      const ry = Math.abs(by - ay) / 2;
      const cx = (ax + bx) / 2;
      return `M${cx - rx},${(ay + by) / 2}a${rx},${ry} 0 1,0 ${2 * rx},0a${rx},${ry} 0 1,0 ${-2 * rx},0`;
    }
    const ang = Math.atan2(by - ay, bx - ax);
    const head = 12;
    const l = [bx - head * Math.cos(ang - 0.4), by - head * Math.sin(ang - 0.4)];
    const r = [bx - head * Math.cos(ang + 0.4), by - head * Math.sin(ang + 0.4)];
    return `M${ax},${ay}L${bx},${by}M${l[0]},${l[1]}L${bx},${by}L${r[0]},${r[1]}`;
  }
  const pts = Array.isArray((m as { points?: unknown }).points) ? ((m as { points: Pt[] }).points as Pt[]) : [];
  return pts.map((p, i) => `${i ? "L" : "M"}${p[0] * w},${p[1] * h}`).join("");
}

interface Surface {
  w: number;
  h: number;
}

// The marks and pins over a picture, and the pointer handling of the tools.
// Memoised: panning and zooming move the layer without drawing it anew.
const MarkupLayer = memo(function MarkupLayer(props: {
  size: Surface;
  tool: Tool;
  color: string;
  penSize: number;
  items: ReviewItem[];
  annotations: Annotation[];
  draft?: DraftLike;
  t?: number;
  onOpenItem?: (id: string) => void;
}) {
  const { size, tool, draft } = props;
  const [live, setLive] = useState<{ points: Pt[]; start: Pt; client: Pt; shift: boolean } | null>(null);
  const ref = useRef<SVGSVGElement>(null);
  const norm = (e: { clientX: number; clientY: number }): Pt => {
    const r = ref.current!.getBoundingClientRect();
    return [Math.min(1, Math.max(0, (e.clientX - r.left) / r.width)), Math.min(1, Math.max(0, (e.clientY - r.top) / r.height))];
  };
  const anchor = () => draft?.setAnchor({ canvas: { w: size.w, h: size.h }, t: props.t ?? 0 });
  const down = (e: RPointerEvent<SVGSVGElement>) => {
    if (tool === "select" || !draft) return;
    (e.target as Element).setPointerCapture?.(e.pointerId);
    const p = norm(e);
    setLive({ points: [p], start: p, client: [e.clientX, e.clientY], shift: e.shiftKey });
  };
  const move = (e: RPointerEvent<SVGSVGElement>) => {
    if (!live) return;
    const p = norm(e);
    setLive({ ...live, points: [...live.points, p], shift: e.shiftKey });
  };
  const up = (e: RPointerEvent<SVGSVGElement>) => {
    if (!live || !draft) return;
    const moved = Math.hypot(e.clientX - live.client[0], e.clientY - live.client[1]) > CLICK_SLOP_PX;
    const end = norm(e);
    setLive(null);
    if (draft.count === 0) anchor();
    const base = { id: markId(), color: props.color, size: props.penSize, opacity: DEFAULT_PEN.opacity };
    if (tool === "pin" && !moved) {
      draft.add({ ...base, kind: "pin", pos: [end[0], end[1]], note: "" });
    } else if (tool === "text" && !moved) {
      const text = window.prompt?.("Label") ?? "";
      if (text) draft.add({ ...base, kind: "stroke", tool, points: [], shape: { a: end }, text });
    } else if (tool === "pen" && moved) {
      const pts = live.shift ? straight(live.start, end) : [...live.points, end];
      draft.add({ ...base, kind: "stroke", tool, points: pts });
    } else if ((tool === "arrow" || tool === "box" || tool === "ellipse") && moved) {
      draft.add({ ...base, kind: "stroke", tool, points: [], shape: { a: live.start, b: end } });
    } else if (tool === "eraser" && !moved) {
      const hit = nearestMark(draft.marks, end, size);
      if (hit) draft.remove(hit);
    }
  };
  const resolvedIds = new Set(props.items.filter((i) => i.resolved).map((i) => i.id));
  const rootOfPin = new Map<string, string>();
  for (const it of props.items) for (const p of it.pins) rootOfPin.set(p.id, it.id);
  return (
    <>
      <svg
        ref={ref}
        className="kit-media__marks"
        data-tool={tool}
        viewBox={`0 0 ${size.w} ${size.h}`}
        preserveAspectRatio="none"
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={up}
      >
        {props.annotations
          .filter((a) => a.kind === "ink" && !a.deleted && a.draw)
          .map((a) => {
            const d = a.draw!;
            const sx = size.w / Math.max(1, d.canvas?.w || 1);
            const sy = size.h / Math.max(1, d.canvas?.h || 1);
            const resolved = resolvedIds.has(a.groupId ?? a.id);
            return (
              <g key={a.id} transform={`scale(${sx} ${sy})`} data-ink={a.id}>
                {d.strokes.map((s, i) => (
                  <path key={i} d={shapePath(s as never, d.canvas.w, d.canvas.h)} fill="none" stroke={resolved ? RESOLVED_COLOR : String((s as { color?: string }).color ?? DEFAULT_PEN.color)} strokeWidth={Number((s as { size?: number }).size ?? DEFAULT_PEN.size)} strokeLinecap="round" />
                ))}
              </g>
            );
          })}
        {(draft?.marks ?? [])
          .filter((m) => m.kind === "stroke")
          .map((m) => (
            <path key={m.id} data-draft-mark={m.id} d={shapePath(m, size.w, size.h)} fill="none" stroke={String(m.color ?? DEFAULT_PEN.color)} strokeWidth={Number(m.size ?? DEFAULT_PEN.size)} strokeLinecap="round" />
          ))}
        {live && tool === "pen" ? <path d={shapePath({ points: live.points }, size.w, size.h)} fill="none" stroke={props.color} strokeWidth={props.penSize} /> : null}
      </svg>
      <div className="kit-media__pins">
        {props.items.flatMap((it) =>
          it.pins.map((p) => (
            <button
              key={p.id}
              type="button"
              className="kit-media__pin"
              data-pin={p.num}
              aria-label={`Pin ${p.num}`}
              style={{ left: `${p.pos[0] * 100}%`, top: `${p.pos[1] * 100}%`, background: it.resolved ? RESOLVED_COLOR : (p.color ?? DEFAULT_PEN.color) }}
              onClick={() => props.onOpenItem?.(rootOfPin.get(p.id) ?? it.id)}
            >
              {p.num}
            </button>
          )),
        )}
        {(draft?.marks ?? [])
          .filter((m) => m.kind === "pin" && Array.isArray(m.pos))
          .map((m) => (
            <span key={m.id} className="kit-media__pin kit-media__pin--draft" data-draft-pin={m.id} style={{ left: `${m.pos![0] * 100}%`, top: `${m.pos![1] * 100}%`, background: String(m.color ?? DEFAULT_PEN.color) }}>
              +
            </span>
          ))}
      </div>
    </>
  );
});

function straight(a: Pt, b: Pt): Pt[] {
  // A freehand stroke counts from six points: a straight line is sampled so.
  return Array.from({ length: 8 }, (_, i) => [a[0] + ((b[0] - a[0]) * i) / 7, a[1] + ((b[1] - a[1]) * i) / 7] as Pt);
}

function nearestMark(marks: DraftMark[], p: Pt, size: Surface): string | null {
  let best: string | null = null;
  let bestD = 12;
  for (const m of marks) {
    const pts: Pt[] = m.kind === "pin" ? [m.pos as Pt] : [...((m.points as Pt[]) ?? []), ...(m.shape ? [(m.shape as { a: Pt }).a, ...((m.shape as { b?: Pt }).b ? [(m.shape as { b: Pt }).b] : [])] : [])];
    for (const q of pts) {
      if (!q) continue;
      const d = Math.hypot((q[0] - p[0]) * size.w, (q[1] - p[1]) * size.h);
      if (d < bestD) {
        bestD = d;
        best = m.id;
      }
    }
  }
  return best;
}

function Composer(props: { draft?: DraftLike; assetVer?: unknown; anim?: () => unknown }) {
  const [note, setNote] = useState("");
  const d = props.draft;
  if (!d) return null;
  return (
    <form
      className="kit-media__composer"
      onSubmit={(e) => {
        e.preventDefault();
        const r = d.post({ note, assetVer: props.assetVer, anim: props.anim?.() });
        if (r) setNote("");
      }}
    >
      <textarea aria-label="Note" value={note} placeholder="Write a note…" onChange={(e) => setNote(e.target.value)} />
      <button type="button" disabled={!d.canUndo} onClick={() => d.undo()}>
        Undo
      </button>
      <button type="button" disabled={!d.canRedo} onClick={() => d.redo()}>
        Redo
      </button>
      <button type="button" disabled={d.count === 0} onClick={() => d.discard()}>
        Discard
      </button>
      <button type="submit" disabled={d.count === 0 && !note.trim()}>
        Post
      </button>
    </form>
  );
}

function useItems(review: ReviewLike | undefined) {
  return useMemo(() => (review ? reviewItems(review.annotations, review.comments, review.resolutions) : []), [review?.annotations, review?.comments, review?.resolutions]);
}

function usePanZoom() {
  const [view, setView] = useState({ x: 0, y: 0, k: 1 });
  const drag = useRef<{ x: number; y: number; vx: number; vy: number } | null>(null);
  return {
    view,
    style: { transform: `translate(${view.x}px, ${view.y}px) scale(${view.k})`, transformOrigin: "0 0" },
    handlers: (enabled: boolean) => ({
      onWheel: (e: React.WheelEvent) => {
        const k = Math.min(32, Math.max(0.05, view.k * Math.exp(-e.deltaY * 0.001)));
        const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
        const px = e.clientX - r.left;
        const py = e.clientY - r.top;
        setView({ k, x: px - ((px - view.x) * k) / view.k, y: py - ((py - view.y) * k) / view.k });
      },
      onPointerDown: (e: React.PointerEvent) => {
        if (!enabled) return;
        drag.current = { x: e.clientX, y: e.clientY, vx: view.x, vy: view.y };
      },
      onPointerMove: (e: React.PointerEvent) => {
        const d = drag.current;
        if (!d) return;
        setView((v) => ({ ...v, x: d.vx + e.clientX - d.x, y: d.vy + e.clientY - d.y }));
      },
      onPointerUp: () => {
        drag.current = null;
      },
    }),
    fit: (w: number, h: number, box: { w: number; h: number }) => {
      const k = Math.min(box.w / w, box.h / h) || 1;
      setView({ k, x: (box.w - w * k) / 2, y: (box.h - h * k) / 2 });
    },
  };
}

export function ImageStage(props: MediaStageProps) {
  const [tool, setTool] = useState<Tool>("select");
  const [color, setColor] = useState<string>(DEFAULT_PEN.color);
  const [penSize, setPenSize] = useState<number>(DEFAULT_PEN.size);
  const [size, setSize] = useState<Surface | null>(null);
  const items = useItems(props.review);
  const pz = usePanZoom();
  const box = useRef<HTMLDivElement>(null);
  useToolKeys(setTool, props.draft);
  const hint = toolHint(REVIEW_TOOLS.find((t) => t.tool === tool)!, props.noun ?? "image");
  return (
    <div className={`kit-media kit-media--image ${props.className ?? ""}`} data-tool={tool}>
      <Toolbar tool={tool} setTool={setTool} color={color} setColor={setColor} size={penSize} setSize={setPenSize} />
      <div ref={box} className="kit-media__view" {...pz.handlers(tool === "select")}>
        <div className="kit-media__content" style={{ ...pz.style, width: size?.w, height: size?.h }}>
          <img
            src={props.src}
            alt={props.alt ?? ""}
            draggable={false}
            onLoad={(e) => {
              const img = e.currentTarget;
              const s = { w: img.naturalWidth || 1, h: img.naturalHeight || 1 };
              setSize(s);
              const r = box.current?.getBoundingClientRect();
              if (r) pz.fit(s.w, s.h, { w: r.width, h: r.height });
            }}
          />
          {size ? <MarkupLayer size={size} tool={tool} color={color} penSize={penSize} items={items} annotations={props.review?.annotations ?? []} draft={props.draft} onOpenItem={props.onOpenItem} /> : null}
        </div>
      </div>
      <div className="kit-media__hint">{hint}</div>
      <Composer draft={props.draft} assetVer={props.assetVer} />
    </div>
  );
}

export interface VideoStageProps extends MediaStageProps {
  fps?: number;
  clip?: number;
}

// Pins of a video belong to the moment they were placed at.
const NEAR_S = 0.5;

export function VideoStage(props: VideoStageProps) {
  const [tool, setTool] = useState<Tool>("select");
  const [color, setColor] = useState<string>(DEFAULT_PEN.color);
  const [penSize, setPenSize] = useState<number>(DEFAULT_PEN.size);
  const [size, setSize] = useState<Surface | null>(null);
  const [t, setT] = useState(0);
  const [duration, setDuration] = useState(0);
  const video = useRef<HTMLVideoElement>(null);
  const all = useItems(props.review);
  const clip = props.clip ?? 0;
  const markers = useMemo(() => timelineMarkers(all, clip), [all, clip]);
  const shown = useMemo(() => all.filter((it) => it.t === undefined || Math.abs(it.t - t) <= NEAR_S), [all, t]);
  useToolKeys(setTool, props.draft);
  const hint = toolHint(REVIEW_TOOLS.find((x) => x.tool === tool)!, props.noun ?? "video");
  const seek = (to: number) => {
    if (video.current) video.current.currentTime = to;
    setT(to);
  };
  return (
    <div className={`kit-media kit-media--video ${props.className ?? ""}`} data-tool={tool}>
      <Toolbar tool={tool} setTool={setTool} color={color} setColor={setColor} size={penSize} setSize={setPenSize} />
      <div className="kit-media__view">
        <div className="kit-media__content" style={{ width: "100%", aspectRatio: size ? `${size.w} / ${size.h}` : undefined }}>
          <video
            ref={video}
            src={props.src}
            controls={tool === "select"}
            preload="metadata"
            onLoadedMetadata={(e) => {
              const v = e.currentTarget;
              setSize({ w: v.videoWidth || 1, h: v.videoHeight || 1 });
              setDuration(Number.isFinite(v.duration) ? v.duration : 0);
            }}
            onTimeUpdate={(e) => setT(e.currentTarget.currentTime)}
            onPlay={() => {
              if (props.draft?.count) props.draft.setAnchor({ canvas: size ?? undefined, t });
            }}
          />
          {size ? <MarkupLayer size={size} tool={tool} color={color} penSize={penSize} items={shown} annotations={(props.review?.annotations ?? []).filter((a) => a.kind !== "ink" || shown.some((i) => i.id === (a.groupId ?? a.id)))} draft={props.draft} t={t} onOpenItem={props.onOpenItem} /> : null}
        </div>
      </div>
      <div className="kit-media__timeline" aria-label="Comments on the timeline">
        {markers.map((m) => (
          <button
            key={m.id}
            type="button"
            className="kit-media__tick"
            title={m.tip}
            aria-label={m.tip}
            data-resolved={m.resolved || undefined}
            style={{ left: duration > 0 ? `${(m.t / duration) * 100}%` : "0%", background: m.resolved ? RESOLVED_COLOR : m.color }}
            onClick={() => seek(m.t)}
          />
        ))}
      </div>
      <div className="kit-media__hint">{hint}</div>
      <Composer draft={props.draft} assetVer={props.assetVer} anim={() => stampAt(clip, t, props.fps)} />
    </div>
  );
}

// A small still of an asset with its pins, for lists of review items.
export function ReviewThumb(props: { src: string; review?: ReviewLike; size?: number; alt?: string; video?: boolean }) {
  const items = useItems(props.review);
  const px = props.size ?? 96;
  return (
    <div className="kit-review-thumb" style={{ width: px, height: px }}>
      {props.video ? <video src={props.src} muted preload="metadata" /> : <img src={props.src} alt={props.alt ?? ""} />}
      {items.flatMap((it) =>
        it.pins
          .filter((p) => p.pos.length >= 2)
          .map((p) => (
            <span key={p.id} className="kit-review-thumb__pin" data-pin={p.num} style={{ left: `${p.pos[0] * 100}%`, top: `${p.pos[1] * 100}%`, background: it.resolved ? RESOLVED_COLOR : (p.color ?? DEFAULT_PEN.color) }} />
          )),
      )}
    </div>
  );
}

// Evenly spaced frames of a video; choosing one seeks there.
export function VideoFrameStrip(props: { src: string; count?: number; height?: number; onSeek?: (t: number) => void; review?: ReviewLike }) {
  const n = Math.max(1, Math.min(64, Math.floor(props.count ?? 8)));
  const [frames, setFrames] = useState<{ t: number; url: string }[]>([]);
  const items = useItems(props.review);
  useEffect(() => {
    let gone = false;
    const v = document.createElement("video");
    v.muted = true;
    v.preload = "auto";
    v.crossOrigin = "anonymous";
    v.src = props.src;
    const grab = async () => {
      const d = Number.isFinite(v.duration) ? v.duration : 0;
      const out: { t: number; url: string }[] = [];
      const h = props.height ?? 48;
      const w = Math.max(1, Math.round((h * (v.videoWidth || 16)) / (v.videoHeight || 9)));
      const c = document.createElement("canvas");
      c.width = w;
      c.height = h;
      for (let i = 0; i < n && !gone; i++) {
        const at = d > 0 ? (d * (i + 0.5)) / n : 0;
        await new Promise<void>((res) => {
          v.onseeked = () => res();
          v.onerror = () => res();
          v.currentTime = at;
        });
        try {
          c.getContext("2d")?.drawImage(v, 0, 0, w, h);
          out.push({ t: at, url: c.toDataURL("image/jpeg", 0.7) });
        } catch {
          out.push({ t: at, url: "" });
        }
      }
      if (!gone) setFrames(out);
    };
    v.onloadedmetadata = () => void grab();
    return () => {
      gone = true;
      v.removeAttribute("src");
      v.load();
    };
  }, [props.src, n, props.height]);
  const stamped = new Set(items.filter((i) => i.anim).map((i) => Math.floor(i.anim!.t)));
  return (
    <div className="kit-frame-strip" role="list" aria-label="Frames">
      {frames.map((f) => (
        <button key={f.t} type="button" role="listitem" aria-label={`Frame at ${animStampLabel(stampAt(0, f.t))}`} data-commented={stamped.has(Math.floor(f.t)) || undefined} onClick={() => props.onSeek?.(f.t)}>
          {f.url ? <img src={f.url} alt="" /> : null}
        </button>
      ))}
    </div>
  );
}

export { countsAsFreehand };
