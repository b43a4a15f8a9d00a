// Embedding documents of other chips: the picker that creates a reference
// and the card that shows one end of it.
import { useEffect, useMemo, useState, type ComponentType } from "react";
import { Button as AriaButton } from "react-aria-components";
import { chipById } from "../chip-registry";
import { openRef } from "../chip-routes";
import { server } from "../../shell/cloud-adapters";
import { chipName, docTitle, embeddable, searchTitles, type EmbedDoc, type RefHost } from "./rules";

const sources = [{ plugin: "vault", collection: "assets", label: "Assets" }];

export function RefPicker(props: {
  host: RefHost;
  workspaceId?: string | null;
  kind?: string;
  onPick: (ref: unknown) => void;
  onClose: () => void;
}) {
  const [docs, setDocs] = useState<(EmbedDoc & { source: (typeof sources)[number] })[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        const all = [];
        for (const s of sources) {
          const list = (await server.pluginData.list(s.plugin, s.collection)) as unknown;
          const rows = (Array.isArray(list) ? list : ((list as { items?: unknown[] })?.items ?? [])) as EmbedDoc[];
          for (const d of embeddable(rows, s, props.host, props.workspaceId)) all.push({ ...d, source: s });
        }
        if (live) setDocs(all);
      } catch (e) {
        if (live) setError(e instanceof Error ? e.message : String(e));
      }
    })();
    return () => {
      live = false;
    };
  }, [props.host.plugin, props.host.collection, props.host.docId, props.workspaceId]);
  const shown = useMemo(() => searchTitles(docs ?? [], query), [docs, query]);
  const pick = async (d: EmbedDoc & { source: (typeof sources)[number] }) => {
    setBusy(true);
    try {
      const ref = await server.refs.create({
        fromPlugin: props.host.plugin,
        fromCollection: props.host.collection,
        fromDocId: props.host.docId,
        toPlugin: d.source.plugin,
        toCollection: d.source.collection,
        toDocId: d.id,
        kind: props.kind ?? "embed",
      });
      props.onPick(ref);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="kit-ref-picker" role="dialog" aria-label="Embed" onKeyDown={(e) => e.key === "Escape" && props.onClose()}>
      <div className="kit-ref-picker__title">{props.workspaceId ? "Embed from the workspace" : "Embed from the inbox"}</div>
      <input
        type="search"
        aria-label="Search"
        placeholder="Search tasks, notes, assets…"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        autoFocus
      />
      {error ? <div className="kit-ref-picker__error">{error}</div> : null}
      {docs === null && !error ? <div>Loading…</div> : null}
      {docs !== null && shown.length === 0 ? (
        <div className="kit-ref-picker__empty">{props.workspaceId ? "Nothing embeddable in this workspace yet" : "No unfiled docs to embed"}</div>
      ) : null}
      {sources.map((s) => {
        const rows = shown.filter((d) => d.source === s);
        if (!rows.length) return null;
        return (
          <div key={s.plugin + s.collection} className="kit-ref-picker__group">
            <div className="kit-section-label">{s.label}</div>
            {rows.map((d) => (
              <button type="button" key={d.id} disabled={busy} onClick={() => void pick(d)}>
                {docTitle(d.body)}
              </button>
            ))}
          </div>
        );
      })}
      <button type="button" className="btn--link" onClick={props.onClose}>
        Cancel
      </button>
    </div>
  );
}

interface RefRow {
  id: string;
  fromPlugin: string;
  fromDocId: string;
  toPlugin: string;
  toDocId: string;
}
interface Resolved {
  state: "ok" | "locked" | "tombstoned" | "missing";
  target?: { docId: string; collection: string; body?: Record<string, unknown> | null; canEdit?: boolean };
}

// Answers are kept per reference and end for the page; a changed data
// revision of a chip makes its cards resolve again.
const resolved = new Map<string, Resolved>();
const revisionListeners = new Map<string, Set<() => void>>();
const revisions = new Map<string, unknown>();
const pollers = new Map<string, ReturnType<typeof setInterval>>();

function watchRevision(chip: string, onChange: () => void): () => void {
  let set = revisionListeners.get(chip);
  if (!set) revisionListeners.set(chip, (set = new Set()));
  set.add(onChange);
  if (!pollers.has(chip)) {
    const poll = async () => {
      try {
        const r = JSON.stringify(await server.pluginData.revision(chip));
        const before = revisions.get(chip);
        revisions.set(chip, r);
        if (before !== undefined && before !== r) {
          for (const k of Array.from(resolved.keys())) if (k.startsWith(`${chip}\u0000`)) resolved.delete(k);
          for (const l of Array.from(revisionListeners.get(chip) ?? [])) l();
        }
      } catch {
        // the next poll tries again
      }
    };
    void poll();
    pollers.set(chip, setInterval(() => void poll(), 20000));
  }
  return () => {
    set.delete(onChange);
    if (set.size === 0) {
      clearInterval(pollers.get(chip));
      pollers.delete(chip);
    }
  };
}

export function EmbedCard(props: { refRow: RefRow; end: "to" | "from"; onRemove?: () => void }) {
  const { refRow, end } = props;
  const chip = end === "to" ? refRow.toPlugin : refRow.fromPlugin;
  const key = `${chip}\u0000${refRow.id}\u0000${end}`;
  const [state, setState] = useState<Resolved | "loading" | "error">(() => resolved.get(key) ?? "loading");
  const [round, setRound] = useState(0);
  useEffect(() => watchRevision(chip, () => setRound((n) => n + 1)), [chip]);
  useEffect(() => {
    let live = true;
    const cached = resolved.get(key);
    if (cached) {
      setState(cached);
      return;
    }
    setState("loading");
    void (async () => {
      try {
        const answer = (await server.refs.resolve([{ id: refRow.id, end }])) as unknown;
        const items = (Array.isArray(answer) ? answer : ((answer as { items?: unknown[] })?.items ?? [])) as Resolved[];
        const item = items[0] ?? { state: "missing" };
        resolved.set(key, item);
        if (live) setState(item);
      } catch {
        if (live) setState("error");
      }
    })();
    return () => {
      live = false;
    };
  }, [key, round, refRow.id, end]);

  const target = chipById(chip) as (ReturnType<typeof chipById> & { Card?: ComponentType<Record<string, unknown>> }) | null;
  let body;
  if (state === "error") body = <span>Couldn’t load</span>;
  else if (state === "loading") body = <span>Loading…</span>;
  else if (state.state === "locked") body = <span>No access</span>;
  else if (state.state === "tombstoned" || state.state === "missing") body = <span>Deleted {chipName(chip)} item</span>;
  else if (!target) body = <span>Install {chipName(chip)} to view</span>;
  else if (target.Card) body = <target.Card refRow={refRow} end={end} target={state.target} />;
  else {
    const docId = state.target?.docId ?? (end === "to" ? refRow.toDocId : refRow.fromDocId);
    body = (
      <AriaButton
        className="kit-embed__open"
        onPress={() => openRef(chip, docId)}
      >
        <span className="kit-embed__chip">{chipName(chip)}</span> {docTitle(state.target?.body)}
      </AriaButton>
    );
  }
  return (
    <div className="kit-embed">
      {body}
      {props.onRemove ? (
        <button type="button" className="kit-embed__remove" title="Remove link (keeps the doc)" aria-label="Remove link (keeps the doc)" onClick={props.onRemove}>
          ×
        </button>
      ) : null}
    </div>
  );
}
