// The notification panel the bell opens: a non-modal dialog beside the rail
// with the list grouped by chip, the read and clear actions, and each entry
// opening where it leads.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { chipById } from "../../sdk/chip-registry";
import { Icon } from "../../sdk/kit/icons";
import { useModalFocus } from "../../sdk/kit/keep-focus";
import { openTarget, type NavTarget } from "../../sdk/navigation";
import {
  clear,
  dismiss,
  groupEntries,
  markAllRead,
  markRead,
  metaText,
  notificationState,
  subscribe,
  type NotificationEntry,
  type NotificationGroup,
} from "../../sdk/notifications";
import { setupChips } from "../../sdk/studio-chips";
import { server } from "../../shell/cloud-adapters";
import "./notifications.css";

export const clearArmMillis = 4000;

// Clicks on these leave the panel open: the bell toggles it itself, and
// popovers, tooltips and menus float above it.
const keepsOpen = '[data-notif-bell], [role="menu"], [role="tooltip"], [role="listbox"], .kit-popover, [data-popover]';

// A chip that is not installed here is still named as the company's chip
// list names it ("HR", not "Hr").
const chipInfo = (id: string) => {
  const c = chipById(id);
  if (c) return { label: c.manifestLabel || c.label, icon: c.icon ?? null };
  const known = setupChips.find((x) => x.id === id);
  return known ? { label: known.label, icon: null } : null;
};

// A sender is a login; the panel names the person as the directory does.
type NameOf = (sender: string | null) => string | null;
function useSenderNames(): NameOf {
  const [names, setNames] = useState<Map<string, string> | null>(null);
  useEffect(() => {
    let live = true;
    void Promise.resolve()
      .then(() => server.directory.list())
      .then(
        (rows: unknown) => {
          const list = Array.isArray(rows) ? rows : ((rows as { items?: unknown[] } | null)?.items ?? []);
          const out = new Map<string, string>();
          for (const r of list as Record<string, unknown>[]) {
            const id = typeof r.id === "string" ? r.id : typeof r.username === "string" ? r.username : null;
            const name = typeof r.displayName === "string" && r.displayName.trim() ? r.displayName.trim() : null;
            if (id && name) out.set(id.toLowerCase(), name);
          }
          if (live) setNames(out);
        },
        () => {},
      );
    return () => {
      live = false;
    };
  }, []);
  return (sender) => (sender && names?.get(sender.toLowerCase())) || sender;
}

function Row(props: { entry: NotificationEntry; nameOf: NameOf; onOpen(e: NotificationEntry): void }) {
  const e = props.entry;
  return (
    <li className={`notif-row${e.read ? "" : " notif-row--unread"}`}>
      <button type="button" className="notif-row__open" onClick={() => props.onOpen(e)}>
        <Icon name={e.icon} size={18} className="notif-row__icon" />
        <span className="notif-row__text">
          <span className="notif-row__title">
            {e.title}
            {!e.read && <span className="notif-sr"> (unread)</span>}
          </span>
          {e.body && <span className="notif-row__body">{e.body}</span>}
          <span className="notif-row__meta">{metaText({ ...e, sender: props.nameOf(e.sender) })}</span>
        </span>
      </button>
      <span className="notif-row__actions">
        {!e.read && (
          <button type="button" className="btn btn--link" aria-label={`Mark read: ${e.title}`} onClick={() => markRead(e.id)}>
            Mark read
          </button>
        )}
        <button type="button" className="btn btn--link" aria-label={`Dismiss: ${e.title}`} onClick={() => dismiss(e.id)}>
          Dismiss
        </button>
      </span>
    </li>
  );
}

function Group(props: { group: NotificationGroup; nameOf: NameOf; onOpen(e: NotificationEntry): void }) {
  const g = props.group;
  const [open, setOpen] = useState(false);
  const stacked = g.entries.length > 1 && !open;
  const filter = { ids: new Set(g.entries.map((e) => e.id)), pluginId: g.pluginId };
  return (
    <section className="notif-group" aria-label={g.label}>
      <div className="notif-group__head">
        <Icon name={g.icon} size={16} />
        <h3 className="notif-group__label">{g.label}</h3>
        <button type="button" className="btn btn--link" onClick={() => markAllRead(filter)} disabled={g.entries.every((e) => e.read)}>
          {`Mark ${g.label} read`}
        </button>
        <button type="button" className="btn btn--link" onClick={() => clear(filter)}>
          {`Clear ${g.label}`}
        </button>
      </div>
      <ul className={`notif-group__list${stacked ? " notif-group__list--stacked" : ""}`}>
        {(stacked ? g.entries.slice(0, 1) : g.entries).map((e) => (
          <Row key={e.id} entry={e} nameOf={props.nameOf} onOpen={props.onOpen} />
        ))}
      </ul>
      {stacked && (
        <button type="button" className="notif-group__show" onClick={() => setOpen(true)}>
          {`Show ${g.label}`}
        </button>
      )}
    </section>
  );
}

export function NotificationPanel(props: { onClose: () => void }) {
  const { entries, unread } = useSyncExternalStore(subscribe, notificationState);
  const [only, setOnly] = useState<"all" | "unread">("all");
  const [armed, setArmed] = useState(false);
  const panel = useRef<HTMLDivElement | null>(null);
  const nameOf = useSenderNames();
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;

  // Focus moves in, Tab stays inside and goes back where it was (the
  // kit's dialog focus); Escape and a click elsewhere close the panel.
  useModalFocus(panel, () => onClose.current());
  useEffect(() => {
    const down = (e: PointerEvent) => {
      const t = e.target as Element | null;
      if (!t || panel.current?.contains(t) || t.closest?.(keepsOpen)) return;
      onClose.current();
    };
    document.addEventListener("pointerdown", down, true);
    return () => document.removeEventListener("pointerdown", down, true);
  }, []);

  useEffect(() => {
    if (!armed) return;
    const t = setTimeout(() => setArmed(false), clearArmMillis);
    return () => clearTimeout(t);
  }, [armed]);

  const shown = only === "unread" ? entries.filter((e) => !e.read) : entries;
  const groups = groupEntries(shown, chipInfo);
  const open = (e: NotificationEntry) => {
    markRead(e.id);
    props.onClose();
    openTarget(e.target as NavTarget);
  };

  return (
    <div className="notif-panel" role="dialog" aria-label="Notifications" ref={panel} tabIndex={-1}>
      <div className="notif-panel__head">
        <h2 className="notif-panel__title">Notifications</h2>
        {unread > 0 && <span className="notif-panel__new">{unread} new</span>}
        <button
          type="button"
          className="btn btn--link"
          onClick={() => {
            props.onClose();
            openTarget({ kind: "core", surface: "settings", route: "notifications" });
          }}
        >
          Notification settings
        </button>
        <button type="button" className="notif-panel__close" aria-label="Close notifications" onClick={props.onClose}>
          <Icon name="close" size={16} />
        </button>
      </div>
      <div className="notif-panel__bar">
        <div role="group" aria-label="Show" className="notif-panel__filter">
          <button type="button" aria-pressed={only === "all"} onClick={() => setOnly("all")}>
            All <span className="notif-panel__count">{entries.length}</span>
          </button>
          <button type="button" aria-pressed={only === "unread"} onClick={() => setOnly("unread")}>
            Unread <span className="notif-panel__count">{unread}</span>
          </button>
        </div>
        <button type="button" className="btn" disabled={unread === 0} onClick={() => markAllRead()}>
          Mark all as read
        </button>
        <button
          type="button"
          className="btn"
          disabled={entries.length === 0}
          onClick={() => {
            if (!armed) return setArmed(true);
            setArmed(false);
            clear();
          }}
        >
          {armed ? `Clear ${entries.length}?` : "Clear all"}
        </button>
      </div>
      {groups.length === 0 ? (
        <div className="notif-panel__empty">
          {only === "unread" ? (
            <p>No unread notifications</p>
          ) : (
            <>
              <p className="notif-panel__empty-title">You’re all caught up</p>
              <p>New activity from your chips shows up here.</p>
            </>
          )}
        </div>
      ) : (
        <div className="notif-panel__groups">
          {groups.map((g) => (
            <Group key={g.key} group={g} nameOf={nameOf} onOpen={open} />
          ))}
        </div>
      )}
    </div>
  );
}
