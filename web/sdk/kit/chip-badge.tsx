// A chip's badge wherever the shell shows a chip to open (Home's tiles, the
// Chips grid, the strip of chips on offer): the chip's own icon on a
// coloured square when the kit can draw it or an image was registered for
// it, else the chip's letter, so that chips without an icon still differ.
import { useSyncExternalStore } from "react";
import { Icon, iconImages, knownIcons } from "./icons";

export function ChipBadge(props: { icon?: string | null; letter?: string | null; label: string; size?: number; className?: string }) {
  const images = useSyncExternalStore(iconImages.subscribe, iconImages.get);
  const size = props.size ?? 36;
  const drawn = !!props.icon && (knownIcons.has(props.icon) || !!images[props.icon]);
  const letter = (props.letter || Array.from(props.label.trim())[0] || "?").toUpperCase();
  return (
    <span
      className={props.className ? `kit-chip-badge ${props.className}` : "kit-chip-badge"}
      style={{ width: size, height: size, fontSize: Math.round(size * 0.45) }}
      aria-hidden="true"
      data-letter={drawn ? undefined : letter}
    >
      {drawn ? <Icon name={props.icon!} size={Math.round(size * 0.56)} /> : letter}
    </span>
  );
}
