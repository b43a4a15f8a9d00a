// The person's requests (or the company's) and one request's thread:
// messages, files, replies, rating, solving and reopening.
import { useCallback, useEffect, useRef, useState } from "react";
import { formatDate, formatDateTime, formatTime } from "../../sdk/kit/dates";
import { useFiles, FileList } from "./forms";
import { asRows, supportCall, base64Of, type TicketRow } from "./support";
import { isClosed, pillNames, pillOf, statusWords, supportErrorText, topicLabel } from "./texts";

const dayTime = (iso: string) => {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  const today = new Date().toDateString() === d.toDateString();
  return today ? formatTime(d) : formatDate(d);
};

function StatusPill(p: { status: string }) {
  const pill = pillOf(p.status);
  return (
    <span className={`help-pill help-pill--${pill}`} title={statusWords[p.status] ?? p.status}>
      {pillNames[pill]}
    </span>
  );
}

export function RequestsList(p: {
  company: boolean;
  rows: TicketRow[] | null;
  error: string | null;
  hint: string;
  onRefresh(): void;
  onNew?: () => void;
  onOpen(id: string): void;
}) {
  const [filter, setFilter] = useState<"open" | "closed">("open");
  const rows = p.rows ?? [];
  const open = rows.filter((r) => !isClosed(r.status));
  const closed = rows.filter((r) => isClosed(r.status));
  const shown = filter === "open" ? open : closed;
  let empty: string | null = null;
  if (p.rows && !rows.length) empty = p.company ? "Nobody in your company has contacted support yet." : "You haven't contacted support yet.";
  else if (p.rows && !shown.length) empty = filter === "open" ? "Nothing open right now." : "No closed requests yet.";
  return (
    <section className="help-requests" aria-label={p.company ? "Everyone's requests" : "Your requests"}>
      <h3>{p.company ? "Everyone's requests" : "Your requests"}</h3>
      <p className="help-muted">{p.hint}</p>
      <div className="help-row">
        <button type="button" className="btn" onClick={p.onRefresh}>
          Refresh
        </button>
        {p.onNew && (
          <button type="button" className="btn" onClick={p.onNew}>
            New request
          </button>
        )}
        <button type="button" className="btn" aria-pressed={filter === "open"} onClick={() => setFilter("open")}>
          Open ({open.length})
        </button>
        <button type="button" className="btn" aria-pressed={filter === "closed"} onClick={() => setFilter("closed")}>
          Closed ({closed.length})
        </button>
      </div>
      {p.error && <p className="help-error">{p.error}</p>}
      {!p.rows && !p.error && <p role="status">Loading…</p>}
      {empty && (
        <p>
          {empty}{" "}
          {!p.company && !rows.length && p.onNew && (
            <button type="button" className="btn btn--link" onClick={p.onNew}>
              Start a request
            </button>
          )}
        </p>
      )}
      <ul className="help-list">
        {shown.map((r) => (
          <li key={r.id}>
            <button type="button" className="help-list__row" onClick={() => p.onOpen(r.id)}>
              <span>#{r.number}</span> <span className="help-list__subject">{r.subject}</span>{" "}
              <span className="help-muted">
                {[
                  p.company ? r.requester : null,
                  topicLabel(r.topic, r.kind),
                  r.attachments ? `${r.attachments} file${r.attachments === 1 ? "" : "s"}` : null,
                  r.updatedAt ? `updated ${dayTime(r.updatedAt)}` : null,
                ]
                  .filter(Boolean)
                  .join(" · ")}
              </span>
              {r.lastFromStaff && r.status !== "solved" && <span className="help-new">New reply</span>}
              <StatusPill status={r.status} />
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

interface Thread extends TicketRow {
  createdAt: string;
  chip: string | null;
  contact: { method?: string } | null;
  messages: { id: string; author: string; from_staff: boolean; via: string | null; at: string; body: string }[];
  files: { id: string; name: string; size: number; messageId: string | null }[];
  canReply?: boolean;
  canSolve: boolean;
  canReopen: boolean;
  canRate: boolean;
  csat: number | null;
}

function asThread(v: unknown): Thread | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  const [row] = asRows([{ ...r, attachments: 0 }]);
  const list = <T,>(x: unknown, f: (o: Record<string, unknown>) => T) =>
    (Array.isArray(x) ? x : []).filter((o): o is Record<string, unknown> => !!o && typeof o === "object").map(f);
  return {
    ...row,
    createdAt: String(r.createdAt ?? ""),
    chip: typeof r.chip === "string" ? r.chip : null,
    contact: (r.contact as { method?: string }) ?? null,
    messages: list(r.messages, (m) => ({
      id: String(m.id ?? ""),
      author: String(m.author ?? ""),
      from_staff: m.from_staff === true,
      via: typeof m.via === "string" ? m.via : null,
      at: String(m.at ?? ""),
      body: String(m.body ?? ""),
    })),
    files: list(r.attachments, (a) => ({
      id: String(a.id ?? ""),
      name: String(a.name ?? "file"),
      size: Number(a.size ?? 0),
      messageId: a.messageId == null ? null : String(a.messageId),
    })),
    canReply: typeof r.canReply === "boolean" ? r.canReply : undefined,
    canSolve: r.canSolve === true,
    canReopen: r.canReopen === true,
    canRate: r.canRate === true,
    csat: typeof r.csat === "number" ? r.csat : null,
  };
}

async function download(id: string) {
  const a = ((await supportCall("support_attachment", { p_id: id })) ?? {}) as { name?: string; mime?: string; data?: string };
  const bin = atob(a.data ?? "");
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  const url = URL.createObjectURL(new Blob([bytes], { type: a.mime ?? "application/octet-stream" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = a.name ?? "file";
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function RequestThread(p: { id: string; backLabel: string; onBack(): void; onChanged(): void; focusReply?: boolean }) {
  const [t, setT] = useState<Thread | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reply, setReply] = useState("");
  const [sending, setSending] = useState(false);
  const [rating, setRating] = useState(false);
  const [comment, setComment] = useState("");
  const [rated, setRated] = useState<number | null>(null);
  const files = useFiles();
  const live = useRef(true);

  const load = useCallback(async () => {
    try {
      const v = asThread(await supportCall("my_support_ticket", { p_id: p.id }));
      if (live.current) {
        setT(v);
        setError(null);
      }
    } catch (e) {
      if (live.current) setError(supportErrorText(e));
    }
  }, [p.id]);
  useEffect(() => {
    live.current = true;
    void load();
    const timer = setInterval(() => document.visibilityState === "visible" && void load(), 30000);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [load]);

  async function act(f: () => Promise<unknown>) {
    setError(null);
    try {
      await f();
      await load();
      p.onChanged();
    } catch (e) {
      setError(supportErrorText(e));
    }
  }

  if (!t) return error ? <p className="help-error">{error}</p> : <p role="status">Loading…</p>;
  const solved = t.status === "solved";
  const canReply = !solved && (t.canReply ?? (t.mine && t.status !== "closed"));
  const loose = t.files.filter((f) => !f.messageId || !t.messages.some((m) => m.id === f.messageId));
  const fileLink = (f: Thread["files"][number]) => (
    <li key={f.id}>
      <button type="button" className="btn btn--link" onClick={() => void download(f.id).catch((e) => setError(supportErrorText(e)))}>
        {f.name}
      </button>
    </li>
  );
  return (
    <article className="help-thread">
      <button type="button" className="btn btn--link" onClick={p.onBack}>
        ← {p.backLabel}
      </button>
      <h3>
        #{t.number} {t.subject}
      </h3>
      <p className="help-muted">
        {[
          t.mine ? null : t.requester,
          topicLabel(t.topic, t.kind),
          t.chip,
          t.createdAt ? `opened ${dayTime(t.createdAt)}` : null,
          t.contact?.method === "whatsapp" ? "prefers WhatsApp" : null,
        ]
          .filter(Boolean)
          .join(" · ")}{" "}
        <StatusPill status={t.status} />
      </p>
      {t.status === "pending_customer" && t.mine && (
        <p>Support is waiting for your reply. Answer below, or mark it solved if you're all set.</p>
      )}
      <ol className="help-messages">
        {t.messages.map((m) =>
          m.via === "system" ? (
            <li key={m.id} className="help-muted">
              {m.body} · {dayTime(m.at)}
            </li>
          ) : (
            <li key={m.id}>
              <strong>{m.author}</strong> {m.from_staff && <span className="help-pill">Support</span>}{" "}
              <span className="help-muted">
                {formatDateTime(m.at)}
                {m.via === "whatsapp" ? " · via WhatsApp" : ""}
              </span>
              <p>{m.body}</p>
              <ul>{t.files.filter((f) => f.messageId === m.id).map(fileLink)}</ul>
            </li>
          ),
        )}
      </ol>
      {loose.length > 0 && (
        <section aria-label="Files">
          <h4>Files</h4>
          <ul>{loose.map(fileLink)}</ul>
        </section>
      )}
      {error && <p className="help-error">{error}</p>}
      {t.canRate && rated === null && (
        <section aria-label="How did we do?">
          <h4>How did we do?</h4>
          {/* A star sends the rating at once, with whatever comment is
              written by then. */}
          <label className="field">
            <span>Anything to add? (optional)</span>
            <textarea maxLength={1000} value={comment} onChange={(e) => setComment(e.target.value)} />
          </label>
          <div className="help-row" role="group" aria-label="Rating">
            {[1, 2, 3, 4, 5].map((n) => (
              <button
                key={n}
                type="button"
                className="btn help-star"
                aria-label={`${n} of 5`}
                disabled={rating}
                onClick={() =>
                  void act(async () => {
                    setRating(true);
                    try {
                      await supportCall("support_rate", { p_id: t.id, p_csat: n, p_comment: comment.trim() || null });
                      setRated(n);
                    } finally {
                      setRating(false);
                    }
                  })
                }
              >
                ☆
              </button>
            ))}
          </div>
        </section>
      )}
      {rated !== null && <p role="status">Thanks for rating this answer {rated} of 5.</p>}
      {canReply ? (
        <div className="help-reply">
          <label className="field">
            <span>Reply</span>
            <textarea
              placeholder="Write a reply…"
              value={reply}
              autoFocus={p.focusReply}
              data-route-focus={p.focusReply ? "" : undefined}
              onChange={(e) => setReply(e.target.value)}
              onPaste={files.onPaste}
            />
          </label>
          <label className="btn">
            Attach
            <input type="file" multiple hidden onChange={(e) => (files.add(Array.from(e.target.files ?? [])), (e.target.value = ""))} />
          </label>
          <FileList files={files.files} onRemove={files.remove} />
          {files.errors.map((x) => (
            <p key={x} className="help-error">
              {x}
            </p>
          ))}
          <div className="help-row">
            {t.canSolve && (
              <button type="button" className="btn" onClick={() => void act(() => supportCall("support_set_status", { p_id: t.id, p_action: "solve" }))}>
                Mark as solved
              </button>
            )}
            <button
              type="button"
              className="btn btn--primary"
              disabled={sending || (!reply.trim() && !files.files.length)}
              onClick={() =>
                void act(async () => {
                  setSending(true);
                  try {
                    if (reply.trim()) await supportCall("support_reply", { p_id: t.id, p_body: reply.trim() });
                    for (const f of files.files) {
                      const data = base64Of(new Uint8Array(await f.arrayBuffer()));
                      await supportCall("support_attach", { p_id: t.id, p_name: f.name, p_mime: f.type || "application/octet-stream", p_data: data });
                    }
                    setReply("");
                    files.clear();
                  } finally {
                    setSending(false);
                  }
                })
              }
            >
              {sending ? "Sending…" : "Send reply"}
            </button>
          </div>
        </div>
      ) : (
        !t.mine && <p className="help-muted">Only {t.requester || "the person who opened it"} can reply to this request.</p>
      )}
      {t.canReopen && (
        <p>
          Not fixed after all?{" "}
          <button type="button" className="btn" onClick={() => void act(() => supportCall("support_set_status", { p_id: t.id, p_action: "reopen" }))}>
            Reopen request
          </button>
        </p>
      )}
    </article>
  );
}
