// A text area that offers the members when "@" is typed and stores a
// mention as "@" plus the member's id.
import { useEffect, useRef, useState, type TextareaHTMLAttributes } from "react";
import { applyMention, mentionAt, mentionOffers, type Member } from "./rules";

type Props = Omit<TextareaHTMLAttributes<HTMLTextAreaElement>, "value" | "onChange"> & {
  value: string;
  onChange: (value: string) => void;
  members: Member[];
};

export function MentionTextarea(props: Props) {
  const { value, onChange, members, ...rest } = props;
  const ref = useRef<HTMLTextAreaElement | null>(null);
  const [caret, setCaret] = useState(0);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const at = open ? mentionAt(value, caret) : null;
  const offers = at ? mentionOffers(members, at.query) : [];
  useEffect(() => setActive(0), [at?.query]);
  useEffect(() => () => {
    if (closeTimer.current) clearTimeout(closeTimer.current);
  }, []);

  const choose = (m: Member) => {
    const next = applyMention(value, caret, m.id);
    if (!next) return;
    onChange(next.text);
    setOpen(false);
    requestAnimationFrame(() => {
      ref.current?.focus();
      ref.current?.setSelectionRange(next.caret, next.caret);
      setCaret(next.caret);
    });
  };
  const track = (el: HTMLTextAreaElement) => {
    setCaret(el.selectionStart ?? el.value.length);
    setOpen(true);
  };

  return (
    <div className="kit-mention">
      <textarea
        {...rest}
        ref={ref}
        value={value}
        onChange={(e) => {
          onChange(e.target.value);
          track(e.target);
        }}
        onSelect={(e) => track(e.currentTarget)}
        onFocus={() => {
          if (closeTimer.current) clearTimeout(closeTimer.current);
        }}
        onBlur={() => {
          closeTimer.current = setTimeout(() => setOpen(false), 120);
        }}
        onKeyDown={(e) => {
          if (offers.length) {
            if (e.key === "ArrowDown" || e.key === "ArrowUp") {
              e.preventDefault();
              setActive((a) => (a + (e.key === "ArrowDown" ? 1 : offers.length - 1)) % offers.length);
              return;
            }
            if (e.key === "Enter" || e.key === "Tab") {
              e.preventDefault();
              choose(offers[Math.min(active, offers.length - 1)]);
              return;
            }
            if (e.key === "Escape") {
              setOpen(false);
              return;
            }
          }
          rest.onKeyDown?.(e);
        }}
        aria-autocomplete="list"
        aria-expanded={offers.length > 0}
      />
      {offers.length ? (
        <ul role="listbox" className="kit-mention__offers" aria-label="Mention someone">
          {offers.map((m, i) => (
            <li
              key={m.id}
              role="option"
              aria-selected={i === active}
              className={i === active ? "kit-mention__offer kit-mention__offer--on" : "kit-mention__offer"}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => choose(m)}
            >
              {m.name} <span className="kit-mention__id">@{m.id}</span>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
