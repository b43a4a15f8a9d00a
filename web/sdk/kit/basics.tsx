// The kit's presentational pieces: page header, cards, pills, labels, empty
// states, stat tiles, section tabs, segmented choices, drawers and tags.
import { AnimatePresence, motion } from "motion/react";
import { useState, type ReactNode } from "react";
import { Button as AriaButton, ToggleButton as AriaToggle, ToggleButtonGroup as AriaToggleGroup } from "react-aria-components";
import { Icon } from "./icons";

type Base = { className?: string; children?: ReactNode };
const cx = (...names: (string | false | null | undefined)[]) => names.filter(Boolean).join(" ");

export function PageHeader(props: { eyebrow?: ReactNode; title: ReactNode; actions?: ReactNode; className?: string }) {
  return (
    <header className={cx("kit-page-header", props.className)}>
      <div>
        {props.eyebrow ? <div className="kit-eyebrow">{props.eyebrow}</div> : null}
        <h1 className="kit-page-header__title">{props.title}</h1>
      </div>
      {props.actions ? <div className="kit-page-header__actions">{props.actions}</div> : null}
    </header>
  );
}

export function Card(props: Base & { title?: ReactNode; onPress?: () => void }) {
  const body = (
    <>
      {props.title ? <div className="kit-card__title">{props.title}</div> : null}
      {props.children}
    </>
  );
  if (props.onPress) {
    return (
      <AriaButton className={cx("kit-card", "kit-card--button", props.className)} onPress={props.onPress}>
        {body}
      </AriaButton>
    );
  }
  return <section className={cx("kit-card", props.className)}>{body}</section>;
}

type PillProps = Base & { onPress?: () => void; isDisabled?: boolean; icon?: string; type?: "button" | "submit"; "data-usage"?: string };
function pill(kind: string) {
  return function Pill(props: PillProps) {
    return (
      <AriaButton
        type={props.type ?? "button"}
        className={cx("kit-pill", `kit-pill--${kind}`, props.className)}
        onPress={props.onPress}
        isDisabled={props.isDisabled}
        data-usage={props["data-usage"]}
      >
        {props.icon ? <Icon name={props.icon} size={16} /> : null}
        {props.children}
      </AriaButton>
    );
  };
}
export const PrimaryPill = pill("primary");
export const SoftPill = pill("soft");

export function Chip(props: Base & { selected?: boolean; onPress?: () => void }) {
  return (
    <AriaButton className={cx("kit-chip", props.selected && "kit-chip--on", props.className)} onPress={props.onPress} aria-pressed={props.selected}>
      {props.children}
    </AriaButton>
  );
}

export function SearchPill(props: { value: string; onChange: (v: string) => void; placeholder?: string; label?: string; className?: string }) {
  return (
    <label className={cx("kit-search", props.className)}>
      <Icon name="search" size={16} />
      <input
        type="search"
        aria-label={props.label ?? props.placeholder ?? "Search"}
        placeholder={props.placeholder ?? "Search"}
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
      />
    </label>
  );
}

export const SectionLabel = (props: Base) => <div className={cx("kit-section-label", props.className)}>{props.children}</div>;

export function EmptyState(props: { icon?: string; title: ReactNode; body?: ReactNode; action?: ReactNode; className?: string }) {
  return (
    <div className={cx("kit-empty", props.className)}>
      {props.icon ? <Icon name={props.icon} size={32} /> : null}
      <div className="kit-empty__title">{props.title}</div>
      {props.body ? <div className="kit-empty__body">{props.body}</div> : null}
      {props.action}
    </div>
  );
}

export function OsStatTile(props: { label: ReactNode; value: ReactNode; hint?: ReactNode; className?: string }) {
  return (
    <div className={cx("kit-stat", props.className)}>
      <div className="kit-stat__value">{props.value}</div>
      <div className="kit-stat__label">{props.label}</div>
      {props.hint ? <div className="kit-stat__hint">{props.hint}</div> : null}
    </div>
  );
}

interface Option {
  id: string;
  label: ReactNode;
}
export function OsSectionTabs(props: { items: Option[]; selected: string; onChange: (id: string) => void; label?: string }) {
  return (
    <div role="tablist" aria-label={props.label} className="kit-section-tabs">
      {props.items.map((it) => (
        <button
          key={it.id}
          role="tab"
          type="button"
          aria-selected={it.id === props.selected}
          className={cx("kit-section-tabs__tab", it.id === props.selected && "kit-section-tabs__tab--on")}
          onClick={() => props.onChange(it.id)}
        >
          {it.label}
        </button>
      ))}
    </div>
  );
}

export function OsSegmented(props: { items: Option[]; selected: string; onChange: (id: string) => void; label?: string }) {
  return (
    <AriaToggleGroup
      aria-label={props.label}
      className="kit-segmented"
      selectionMode="single"
      disallowEmptySelection
      selectedKeys={[props.selected]}
      onSelectionChange={(keys) => {
        const first = [...keys][0];
        if (first !== undefined) props.onChange(String(first));
      }}
    >
      {props.items.map((it) => (
        <AriaToggle key={it.id} id={it.id} className="kit-segmented__item">
          {it.label}
        </AriaToggle>
      ))}
    </AriaToggleGroup>
  );
}

// A composer for a short message: a text and a send button (Enter sends,
// Shift+Enter breaks the line).
export function SosComposer(props: { onSend: (text: string) => void | Promise<void>; placeholder?: string; sendLabel?: string }) {
  const [text, setText] = useState("");
  const send = async () => {
    const t = text.trim();
    if (!t) return;
    await props.onSend(t);
    setText("");
  };
  return (
    <div className="kit-composer">
      <textarea
        aria-label={props.placeholder ?? "Message"}
        placeholder={props.placeholder}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            void send();
          }
        }}
      />
      <AriaButton className="kit-pill kit-pill--primary" onPress={() => void send()} isDisabled={!text.trim()}>
        {props.sendLabel ?? "Send"}
      </AriaButton>
    </div>
  );
}

export function OsDrawer(props: Base & { open: boolean; onClose: () => void; title?: ReactNode }) {
  return (
    <AnimatePresence>
      {props.open ? (
        <motion.aside
          className={cx("kit-drawer", props.className)}
          role="complementary"
          initial={{ x: 40, opacity: 0 }}
          animate={{ x: 0, opacity: 1 }}
          exit={{ x: 40, opacity: 0 }}
          onKeyDown={(e) => {
            if (e.key === "Escape") props.onClose();
          }}
        >
          <div className="kit-drawer__head">
            <div className="kit-drawer__title">{props.title}</div>
            <AriaButton className="kit-icon-button" aria-label="Close" onPress={props.onClose}>
              <Icon name="close" size={16} />
            </AriaButton>
          </div>
          {props.children}
        </motion.aside>
      ) : null}
    </AnimatePresence>
  );
}

export function OsDrawerRow(props: { label: ReactNode; value?: ReactNode; onPress?: () => void }) {
  const inner = (
    <>
      <span className="kit-drawer-row__label">{props.label}</span>
      {props.value !== undefined ? <span className="kit-drawer-row__value">{props.value}</span> : null}
    </>
  );
  return props.onPress ? (
    <AriaButton className="kit-drawer-row" onPress={props.onPress}>
      {inner}
    </AriaButton>
  ) : (
    <div className="kit-drawer-row">{inner}</div>
  );
}

export function TagPill(props: { children: ReactNode; onRemove?: () => void; className?: string }) {
  return (
    <span className={cx("kit-tag", props.className)}>
      {props.children}
      {props.onRemove ? (
        <button type="button" className="kit-tag__remove" aria-label={`Remove ${String(props.children)}`} onClick={props.onRemove}>
          ×
        </button>
      ) : null}
    </span>
  );
}

// Picks tags from a list or adds a new one by typing it.
export function OsTagPicker(props: { value: string[]; options: string[]; onChange: (tags: string[]) => void; label?: string }) {
  const [text, setText] = useState("");
  const add = (t: string) => {
    const tag = t.trim();
    if (tag && !props.value.includes(tag)) props.onChange([...props.value, tag]);
    setText("");
  };
  const offers = props.options.filter((o) => !props.value.includes(o) && o.toLowerCase().includes(text.trim().toLowerCase()));
  return (
    <div className="kit-tag-picker">
      <div className="kit-tag-picker__chosen">
        {props.value.map((t) => (
          <TagPill key={t} onRemove={() => props.onChange(props.value.filter((x) => x !== t))}>
            {t}
          </TagPill>
        ))}
      </div>
      <input
        aria-label={props.label ?? "Add a tag"}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            add(text);
          }
        }}
      />
      {text.trim() && offers.length ? (
        <div className="kit-tag-picker__offers">
          {offers.slice(0, 8).map((o) => (
            <button type="button" key={o} onClick={() => add(o)}>
              {o}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export function Layout(props: Base & { sidebar?: ReactNode }) {
  return (
    <div className={cx("kit-layout", props.className)}>
      {props.sidebar ? <div className="kit-layout__side">{props.sidebar}</div> : null}
      <div className="kit-layout__main">{props.children}</div>
    </div>
  );
}

export function SidebarNav(props: { items: (Option & { icon?: string })[]; selected: string; onChange: (id: string) => void; label?: string }) {
  return (
    <nav aria-label={props.label} className="kit-sidebar-nav">
      {props.items.map((it) => (
        <button
          key={it.id}
          type="button"
          aria-current={it.id === props.selected ? "page" : undefined}
          className={cx("kit-sidebar-nav__item", it.id === props.selected && "kit-sidebar-nav__item--on")}
          onClick={() => props.onChange(it.id)}
        >
          {it.icon ? <Icon name={it.icon} size={16} /> : null}
          {it.label}
        </button>
      ))}
    </nav>
  );
}
