// The review annotation store the asset chips share: per asset the pins, ink
// marks, comments and resolutions, kept on the team server (or the company
// file server the vault is routed to) or else in the browser's local
// storage; and per asset an unposted draft with its undo history.
//
// Every change is shown at once; server writes follow and, when one fails,
// the asset is reloaded from the server so the view converges on the truth.
import { useMemo, useSyncExternalStore } from "react";
import {
  animStampLabel,
  countsAsStroke,
  drawRecord,
  NORM_VERSION,
  pinNumbers,
  REVIEW_FEATURES,
  reviewItems,
  rootOf,
  viewLabels,
  validPose,
  ZERO_POSE,
  type Annotation,
  type CameraPose,
  type Comment,
  type Resolutions,
  type Stroke,
} from "./review-items";

export type ReviewServer = {
  list(assetId: string): Promise<unknown>;
  createAnnotation(assetId: string, record: unknown): Promise<unknown>;
  updateAnnotation(assetId: string, id: string, record: unknown): Promise<unknown>;
  deleteAnnotation(assetId: string, id: string): Promise<unknown>;
  createComment(assetId: string, record: unknown): Promise<unknown>;
  updateComment(assetId: string, id: string, record: unknown): Promise<unknown>;
  deleteComment(assetId: string, id: string): Promise<unknown>;
  setResolution(assetId: string, id: string, resolved: boolean): Promise<unknown>;
};

export type KeyStore = Pick<Storage, "getItem" | "setItem">;

export type ReviewDeps = {
  server: () => ReviewServer;
  serverBacked: () => boolean;
  currentUser: () => string | null;
  storage: () => KeyStore | null;
  log?: (message: string, detail?: unknown) => void;
  now?: () => number;
  newId?: (prefix: string) => string;
};

export type AssetState = { annotations: Annotation[]; comments: Comment[]; resolutions: Resolutions };
export type ResolveSupport = "full" | "own";

export type DraftMark = { id: string; kind: "stroke" | "pin"; points?: unknown[]; pos?: number[]; note?: string; color?: string; [k: string]: unknown };
export type DraftAnchor = { pose?: CameraPose; canvas?: { w: number; h: number }; t?: number };
export type DraftState = { marks: DraftMark[]; redo: DraftMark[]; undoable: number; anchor: DraftAnchor | null };
export type PostOptions = { note?: string; assetVer?: unknown; anim?: unknown };
export type PostResult = { rootId: string; memberIds: string[]; pinIds: string[] } | null;

export const storageKey = (assetId: string) => `vault.annotations.${assetId}`;
export const AUTHOR_KEY = "vault.annotations.author";
const MAX_UNDO = 15;
const NO_TEAM_RESOLVE = "annotations: server has no team resolve (< v0.1.38); using own-only resolve";
const emptyState = (): AssetState => ({ annotations: [], comments: [], resolutions: {} });

export function makeId(prefix: string, uptime: () => number = () => (typeof performance !== "undefined" ? performance.now() : 0)): string {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `${prefix}_${Date.now().toString(36)}_${Math.floor(uptime()).toString(36)}`;
}

// An asset's stored state; anything that is not the stored JSON reads as empty.
export function parseStored(text: string | null): AssetState {
  if (!text) return emptyState();
  try {
    const v = JSON.parse(text) as Partial<AssetState> | null;
    if (!v || typeof v !== "object") return emptyState();
    const rec = (x: unknown) => !!x && typeof x === "object" && typeof (x as { id?: unknown }).id === "string";
    return {
      annotations: Array.isArray(v.annotations) ? (v.annotations.filter(rec) as Annotation[]) : [],
      comments: Array.isArray(v.comments) ? (v.comments.filter(rec) as Comment[]) : [],
      resolutions: v.resolutions && typeof v.resolutions === "object" && !Array.isArray(v.resolutions) ? v.resolutions : {},
    };
  } catch {
    return emptyState();
  }
}

// The server's review answer as the store holds it, and whether the server
// keeps shared resolutions.
export function fromServer(assetId: string, body: unknown): { state: AssetState; sharedResolutions: boolean } {
  const b = (body && typeof body === "object" ? body : {}) as Record<string, unknown>;
  const list = (x: unknown) => (Array.isArray(x) ? x.filter((r) => r && typeof r === "object") : []) as Record<string, unknown>[];
  const annotations = list(b.annotations).map((r) => {
    const payload = r.payload && typeof r.payload === "object" ? (r.payload as Record<string, unknown>) : {};
    const a: Record<string, unknown> = { ...payload, id: r.id, assetId: r.assetId ?? assetId, author: r.author, kind: r.kind };
    for (const k of ["commentId", "createdAt", "updatedAt"]) if (r[k] !== undefined && r[k] !== null) a[k] = r[k];
    if (typeof a.note !== "string") a.note = "";
    return a as Annotation;
  });
  const comments = list(b.comments).map((r) => {
    const c = { ...r } as Record<string, unknown>;
    if (c.annotationId === null) delete c.annotationId;
    return c as Comment;
  });
  const resolutions: Resolutions = {};
  const shared = Array.isArray(b.resolutions);
  for (const r of list(b.resolutions)) {
    if (r.resolved === false || typeof r.itemId !== "string") continue;
    resolutions[r.itemId] = { by: String(r.by ?? ""), at: Number(r.at ?? 0) };
  }
  return { state: { annotations, comments, resolutions }, sharedResolutions: shared };
}

const annotationRecord = (a: Annotation) => ({ id: a.id, kind: a.kind, commentId: a.commentId ?? null, payload: a });
const commentRecord = (c: Comment) => ({ id: c.id, body: c.body, annotationId: c.annotationId ?? null });

function errorStatus(e: unknown): number | undefined {
  const s = (e as { status?: unknown } | null)?.status;
  return typeof s === "number" ? s : undefined;
}

export function createReviewStore(deps: ReviewDeps) {
  const log = deps.log ?? ((m: string, d?: unknown) => console.warn(m, d));
  const now = deps.now ?? Date.now;
  const newId = deps.newId ?? ((p: string) => makeId(p));
  const states = new Map<string, AssetState>();
  const shared = new Map<string, boolean>();
  const listeners = new Map<string, Set<() => void>>();
  const loading = new Map<string, Promise<void>>();
  const loaded = new Set<string>();
  // Changes shown for each asset, and the server calls still under way: a
  // load whose answer left before a change was shown must not wipe it.
  const edits = new Map<string, number>();
  const writing = new Map<string, Set<Promise<unknown>>>();
  let ownOnly = false;

  const author = () => {
    if (deps.serverBacked()) return deps.currentUser() || "You";
    try {
      return deps.storage()?.getItem(AUTHOR_KEY) || "You";
    } catch {
      return "You";
    }
  };

  const tell = (assetId: string) => listeners.get(assetId)?.forEach((f) => f());

  function get(assetId: string): AssetState {
    let s = states.get(assetId);
    if (!s) {
      s = emptyState();
      if (!deps.serverBacked()) {
        try {
          s = parseStored(deps.storage()?.getItem(storageKey(assetId)) ?? null);
        } catch (e) {
          log("annotations: local read failed", e);
        }
      }
      states.set(assetId, s);
    }
    return s;
  }

  function set(assetId: string, next: AssetState) {
    states.set(assetId, next);
    tell(assetId);
    if (deps.serverBacked()) {
      edits.set(assetId, (edits.get(assetId) ?? 0) + 1);
      return;
    }
    try {
      deps.storage()?.setItem(storageKey(assetId), JSON.stringify(next));
    } catch (e) {
      // The view keeps the change for this page even when the browser refuses it.
      log("annotations: local write failed", e);
    }
  }

  function load(assetId: string): Promise<void> {
    const running = loading.get(assetId);
    if (running) return running;
    const p = (async () => {
      try {
        for (let round = 0; ; round++) {
          const seen = edits.get(assetId) ?? 0;
          const answer = await deps.server().list(assetId);
          // A change shown while the answer was on its way may be missing
          // from it: ask again once that change's writes have landed (a few
          // times at most, so a stream of edits cannot keep the view empty).
          if ((edits.get(assetId) ?? 0) !== seen && round < 3) {
            await Promise.allSettled([...(writing.get(assetId) ?? [])]);
            continue;
          }
          const { state, sharedResolutions } = fromServer(assetId, answer);
          shared.set(assetId, sharedResolutions);
          states.set(assetId, state);
          tell(assetId);
          return;
        }
      } catch (e) {
        log("annotations: server hydrate failed", e);
      } finally {
        loading.delete(assetId);
      }
    })();
    loading.set(assetId, p);
    return p;
  }

  // Server writes run after the change is shown; any failure reloads.
  function write(assetId: string, calls: (s: ReviewServer) => Promise<unknown>): Promise<void> {
    if (!deps.serverBacked()) return Promise.resolve();
    // Only the call itself is tracked: the reload after a failure waits on
    // the tracked calls and must not wait on itself.
    const call = calls(deps.server());
    let set = writing.get(assetId);
    if (!set) writing.set(assetId, (set = new Set()));
    set.add(call);
    const done = () => set!.delete(call);
    call.then(done, done);
    return call.then(
      () => undefined,
      (e) => {
        log("annotations: server write failed; reconciling", e);
        return load(assetId);
      },
    );
  }

  function resolveSupport(assetId: string): ResolveSupport {
    if (!deps.serverBacked()) return "full";
    if (ownOnly) return "own";
    return shared.get(assetId) === false ? "own" : "full";
  }

  function newAnnotation(assetId: string, kind: "pin" | "ink", note: string, extra: Record<string, unknown>, at: number): Annotation {
    return {
      ...extra,
      id: newId("ann"),
      assetId,
      kind,
      author: author(),
      createdAt: at,
      updatedAt: at,
      normVersion: NORM_VERSION,
      note: note ?? "",
    } as Annotation;
  }

  function addAnnotations(assetId: string, list: Annotation[]): Promise<void> {
    const s = get(assetId);
    set(assetId, { ...s, annotations: [...s.annotations, ...list] });
    const [root, ...rest] = list;
    return write(assetId, async (srv) => {
      await srv.createAnnotation(assetId, annotationRecord(root));
      await Promise.all(rest.map((a) => srv.createAnnotation(assetId, annotationRecord(a))));
    });
  }

  const dropResolution = (r: Resolutions, id: string) => {
    if (!(id in r)) return r;
    const { [id]: _, ...rest } = r;
    return rest;
  };

  const ops = {
    addPin(assetId: string, pos: number[], view: unknown, note: string, extra: Record<string, unknown> = {}) {
      const a = newAnnotation(assetId, "pin", note, { ...extra, pos, ...(view !== undefined && view !== null ? { view } : {}) }, now());
      void addAnnotations(assetId, [a]);
      return a;
    },
    addInk(assetId: string, draw: unknown, note: string, extra: Record<string, unknown> = {}) {
      const d = draw as { pose?: unknown };
      const a = newAnnotation(assetId, "ink", note, { view: d?.pose, ...extra, draw }, now());
      void addAnnotations(assetId, [a]);
      return a;
    },
    updateAnnotation(assetId: string, id: string, patch: Partial<Annotation>) {
      const s = get(assetId);
      const old = s.annotations.find((a) => a.id === id);
      if (!old) return;
      const next = { ...old, ...patch, id, assetId, updatedAt: now() } as Annotation;
      set(assetId, { ...s, annotations: s.annotations.map((a) => (a.id === id ? next : a)) });
      return write(assetId, (srv) => srv.updateAnnotation(assetId, id, annotationRecord(next)));
    },
    removeAnnotation(assetId: string, id: string) {
      const s = get(assetId);
      const at = now();
      const detached: Comment[] = [];
      const comments = s.comments.map((c) => {
        if (c.annotationId !== id) return c;
        const { annotationId: _, ...rest } = c;
        const d = { ...rest, updatedAt: at } as Comment;
        detached.push(d);
        return d;
      });
      set(assetId, { annotations: s.annotations.filter((a) => a.id !== id), comments, resolutions: dropResolution(s.resolutions, id) });
      return write(assetId, async (srv) => {
        await Promise.all(detached.map((c) => srv.updateComment(assetId, c.id, commentRecord(c))));
        await srv.deleteAnnotation(assetId, id);
      });
    },
    addComment(assetId: string, body: string, annotationId?: string) {
      const s = get(assetId);
      const at = now();
      const c: Comment = { id: newId("cmt"), assetId, author: author(), body, createdAt: at, updatedAt: at, ...(annotationId ? { annotationId } : {}) };
      set(assetId, { ...s, comments: [...s.comments, c] });
      void write(assetId, (srv) => srv.createComment(assetId, commentRecord(c)));
      return c;
    },
    updateComment(assetId: string, id: string, patch: Partial<Comment>) {
      const s = get(assetId);
      const old = s.comments.find((c) => c.id === id);
      if (!old) return;
      const next = { ...old, ...patch, id, assetId, updatedAt: now() } as Comment;
      set(assetId, { ...s, comments: s.comments.map((c) => (c.id === id ? next : c)) });
      return write(assetId, (srv) => srv.updateComment(assetId, id, commentRecord(next)));
    },
    removeComment(assetId: string, id: string) {
      const s = get(assetId);
      set(assetId, { ...s, comments: s.comments.filter((c) => c.id !== id), resolutions: dropResolution(s.resolutions, id) });
      return write(assetId, (srv) => srv.deleteComment(assetId, id));
    },
    async removeGroup(assetId: string, id: string) {
      const s = get(assetId);
      if (!s.annotations.some((a) => a.id === id) && s.comments.some((c) => c.id === id)) return ops.removeComment(assetId, id);
      const members = s.annotations.filter((a) => a.id !== id && a.groupId === id).map((a) => a.id);
      await Promise.all([...members, id].map((m) => ops.removeAnnotation(assetId, m)));
    },
    async setResolved(assetId: string, id: string, resolved: boolean): Promise<void> {
      const me = author();
      const ownWay = () => {
        const s = get(assetId);
        const a = s.annotations.find((x) => x.id === id);
        if (!a || a.author !== me) {
          log("annotations: resolving someone else's item needs tovel-server >= v0.1.38");
          return;
        }
        const next = { ...a, updatedAt: now() } as Annotation;
        if (resolved) next.resolvedLocal = { by: me, at: now() };
        else delete next.resolvedLocal;
        set(assetId, { ...s, annotations: s.annotations.map((x) => (x.id === id ? next : x)) });
        return write(assetId, (srv) => srv.updateAnnotation(assetId, id, annotationRecord(next)));
      };
      if (resolveSupport(assetId) === "own") return ownWay();

      const s = get(assetId);
      const previous = s.resolutions[id];
      let annotations = s.annotations;
      let clearedLocal: Annotation | undefined;
      if (!resolved) {
        const a = s.annotations.find((x) => x.id === id);
        if (a?.resolvedLocal && a.resolvedLocal.by === me) {
          const { resolvedLocal: _, ...rest } = a;
          clearedLocal = { ...rest, updatedAt: now() } as Annotation;
          annotations = s.annotations.map((x) => (x.id === id ? clearedLocal! : x));
        }
      }
      const resolutions = resolved ? { ...s.resolutions, [id]: { by: me, at: now() } } : dropResolution(s.resolutions, id);
      set(assetId, { ...s, annotations, resolutions });
      if (!deps.serverBacked()) return;
      try {
        const srv = deps.server();
        if (clearedLocal) await srv.updateAnnotation(assetId, id, annotationRecord(clearedLocal));
        const answer = (await srv.setResolution(assetId, id, resolved)) as { resolved?: unknown; by?: unknown; at?: unknown } | null;
        if (answer && answer.resolved === true) {
          const cur = get(assetId);
          set(assetId, { ...cur, resolutions: { ...cur.resolutions, [id]: { by: String(answer.by ?? me), at: Number(answer.at ?? now()) } } });
        }
      } catch (e) {
        const msg = e instanceof Error ? e.message : String(e);
        if (errorStatus(e) === 404 && msg !== "review item not found") {
          log(NO_TEAM_RESOLVE);
          ownOnly = true;
          const cur = get(assetId);
          const back = previous ? { ...cur.resolutions, [id]: previous } : dropResolution(cur.resolutions, id);
          set(assetId, { ...cur, resolutions: back });
          return ownWay();
        }
        log("annotations: resolve failed; reconciling", e);
        return load(assetId);
      }
    },
  };

  // ---- drafts

  const drafts = new Map<string, DraftState>();
  const draftListeners = new Map<string, Set<() => void>>();
  const draftOf = (assetId: string) => {
    let d = drafts.get(assetId);
    if (!d) drafts.set(assetId, (d = { marks: [], redo: [], undoable: 0, anchor: null }));
    return d;
  };
  const setDraft = (assetId: string, d: DraftState) => {
    drafts.set(assetId, { ...d, marks: [...d.marks] });
    draftListeners.get(assetId)?.forEach((f) => f());
  };

  const draft = {
    get: draftOf,
    setAnchor(assetId: string, anchor: DraftAnchor | null) {
      setDraft(assetId, { ...draftOf(assetId), anchor });
    },
    add(assetId: string, mark: DraftMark) {
      const d = draftOf(assetId);
      setDraft(assetId, { ...d, marks: [...d.marks, mark], redo: [], undoable: Math.min(MAX_UNDO, d.undoable + 1) });
    },
    update(assetId: string, id: string, patch: Partial<DraftMark>) {
      const d = draftOf(assetId);
      setDraft(assetId, { ...d, marks: d.marks.map((m) => (m.id === id ? { ...m, ...patch, id: m.id, kind: m.kind } : m)) });
    },
    remove(assetId: string, id: string) {
      const d = draftOf(assetId);
      const marks = d.marks.filter((m) => m.id !== id);
      setDraft(assetId, { ...d, marks, undoable: Math.min(d.undoable, marks.length) });
    },
    undo(assetId: string) {
      const d = draftOf(assetId);
      if (d.undoable <= 0 || d.marks.length === 0) return;
      const last = d.marks[d.marks.length - 1];
      setDraft(assetId, { ...d, marks: d.marks.slice(0, -1), redo: [...d.redo, last], undoable: d.undoable - 1 });
    },
    redo(assetId: string) {
      const d = draftOf(assetId);
      if (d.redo.length === 0) return;
      const back = d.redo[d.redo.length - 1];
      setDraft(assetId, { ...d, marks: [...d.marks, back], redo: d.redo.slice(0, -1), undoable: Math.min(MAX_UNDO, d.undoable + 1) });
    },
    discard(assetId: string) {
      setDraft(assetId, { marks: [], redo: [], undoable: 0, anchor: null });
    },
    post(assetId: string, options: PostOptions = {}): PostResult {
      const d = draftOf(assetId);
      const note = (options.note ?? "").trim();
      if (d.marks.length === 0) {
        if (!note) return null;
        const c = ops.addComment(assetId, note);
        return { rootId: c.id, memberIds: [], pinIds: [] };
      }
      const pose = d.anchor?.pose && typeof d.anchor.pose === "object" ? d.anchor.pose : ZERO_POSE;
      const is3d = validPose(pose);
      const t = typeof d.anchor?.t === "number" && Number.isFinite(d.anchor.t) ? d.anchor.t : 0;
      // A stroke too short to be a line is a stray tap, not a mark.
      const strokes = d.marks.filter((m) => m.kind === "stroke" && countsAsStroke(m));
      const pins = d.marks.filter((m) => m.kind === "pin");
      const plural = (n: number, one: string) => (n === 0 ? "" : `${n} ${one}${n === 1 ? "" : "s"}`);
      const summary = [plural(strokes.length, "mark"), plural(pins.length, "pin")].filter(Boolean).join(" · ");
      const extra: Record<string, unknown> = {};
      if (options.assetVer !== undefined) extra.assetVer = options.assetVer;

      const list: Annotation[] = [];
      let at = now();
      const withStamp = () => (options.anim !== undefined ? { ...extra, anim: structuredClone(options.anim) } : { ...extra });
      if (strokes.length > 0) {
        if (!d.anchor?.canvas) log("review draft: posting strokes without an anchor; replay scale may be off");
        const canvas = d.anchor?.canvas ?? { w: 520, h: 520 };
        const draw = drawRecord(pose, canvas, strokes as unknown as Stroke[]);
        const pinNotes = pins.map((p) => (p.note ?? "").trim()).filter(Boolean).join(" · ");
        const place = is3d ? { view: pose } : { pos: [0, 0, t] };
        list.push(newAnnotation(assetId, "ink", note || pinNotes || summary, { ...withStamp(), ...place, draw }, at));
      }
      for (const p of pins) {
        if (list.length > 0) at += 1;
        const own = (p.note ?? "").trim();
        let pinNote = own;
        if (list.length === 0) pinNote = note && own ? `${note} — ${own}` : note || (pins.length > 1 ? summary : own);
        const xy = Array.isArray(p.pos) ? p.pos : [0, 0];
        const place = is3d ? { pos: [...xy], view: pose } : { pos: [xy[0] ?? 0, xy[1] ?? 0, t] };
        list.push(newAnnotation(assetId, "pin", pinNote, { ...withStamp(), ...place, ...(p.color ? { color: p.color } : {}) }, at));
      }
      if (list.length === 0) {
        // Only stray taps: the note alone is posted, and the taps go.
        setDraft(assetId, { marks: [], redo: [], undoable: 0, anchor: null });
        return draft.post(assetId, options);
      }
      const root = list[0];
      for (const a of list.slice(1)) a.groupId = root.id;
      void addAnnotations(assetId, list);
      setDraft(assetId, { marks: [], redo: [], undoable: 0, anchor: null });
      return { rootId: root.id, memberIds: list.map((a) => a.id), pinIds: list.filter((a) => a.kind === "pin").map((a) => a.id) };
    },
  };

  function subscribe(assetId: string, fn: () => void) {
    let set = listeners.get(assetId);
    if (!set) listeners.set(assetId, (set = new Set()));
    set.add(fn);
    if (deps.serverBacked() && !loaded.has(assetId)) {
      loaded.add(assetId);
      void load(assetId);
    }
    return () => set!.delete(fn);
  }
  function subscribeDraft(assetId: string, fn: () => void) {
    let set = draftListeners.get(assetId);
    if (!set) draftListeners.set(assetId, (set = new Set()));
    set.add(fn);
    return () => set!.delete(fn);
  }

  return { get, load, subscribe, subscribeDraft, resolveSupport, author, ops, draft };
}

export type ReviewStore = ReturnType<typeof createReviewStore>;

// The hooks and rules a chip sees, over one store.
export function reviewApi(store: ReviewStore) {
  function useReview(assetId: string) {
    const state = useSyncExternalStore(
      (fn) => store.subscribe(assetId, fn),
      () => store.get(assetId),
    );
    const support = store.resolveSupport(assetId);
    return useMemo(() => {
      const o = store.ops;
      return {
        annotations: state.annotations,
        comments: state.comments,
        resolutions: state.resolutions,
        resolveSupport: support,
        addPin: (pos: number[], view?: unknown, note = "", extra?: Record<string, unknown>) => o.addPin(assetId, pos, view, note, extra),
        addInk: (draw: unknown, note = "", extra?: Record<string, unknown>) => o.addInk(assetId, draw, note, extra),
        updateAnnotation: (id: string, patch: Partial<Annotation>) => o.updateAnnotation(assetId, id, patch),
        removeAnnotation: (id: string) => o.removeAnnotation(assetId, id),
        addComment: (body: string, annotationId?: string) => o.addComment(assetId, body, annotationId),
        updateComment: (id: string, patch: Partial<Comment>) => o.updateComment(assetId, id, patch),
        removeComment: (id: string) => o.removeComment(assetId, id),
        setResolved: (id: string, resolved: boolean) => o.setResolved(assetId, id, resolved),
        removeGroup: (id: string) => o.removeGroup(assetId, id),
      };
    }, [state, support, assetId]);
  }

  function useDraft(assetId: string) {
    const d = useSyncExternalStore(
      (fn) => store.subscribeDraft(assetId, fn),
      () => store.draft.get(assetId),
    );
    return useMemo(() => {
      const x = store.draft;
      const strokeCount = d.marks.filter((m) => m.kind === "stroke").length;
      return {
        marks: d.marks,
        count: d.marks.length,
        strokeCount,
        pinCount: d.marks.length - strokeCount,
        canUndo: d.undoable > 0 && d.marks.length > 0,
        canRedo: d.redo.length > 0,
        anchor: d.anchor,
        setAnchor: (anchor: DraftAnchor | null) => x.setAnchor(assetId, anchor),
        add: (mark: DraftMark) => x.add(assetId, mark),
        update: (id: string, patch: Partial<DraftMark>) => x.update(assetId, id, patch),
        remove: (id: string) => x.remove(assetId, id),
        undo: () => x.undo(assetId),
        redo: () => x.redo(assetId),
        discard: () => x.discard(assetId),
        post: (options?: PostOptions) => x.post(assetId, options),
      };
    }, [d, assetId]);
  }

  return {
    useReview,
    useDraft,
    reviewItems,
    pinNumbers,
    viewLabels,
    rootOf,
    animStampLabel,
    NORM_VERSION,
    features: [...REVIEW_FEATURES],
  };
}
