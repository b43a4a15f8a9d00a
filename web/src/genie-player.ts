// Draws one "genie" play at a time on the overlay's stage: the picture of
// the chip window cut into vertical strips, each strip bent by its own 2D
// matrix, driven frame by frame from a clock. The frame scheduler and the
// clock are passed in so that a play can be stepped without real time.

import {
  closingOpacity,
  closingProgress,
  createSpring,
  drawable,
  isMirrored,
  mirrorScene,
  openingOpacity,
  readPlay,
  stripCount,
  stripMatrix,
  type GeniePlay,
  type Scene,
} from "./genie-geometry";

export interface FrameClock {
  requestFrame(callback: () => void): number;
  cancelFrame(handle: number): void;
  /** Milliseconds, from any origin. */
  now(): number;
}

export interface PlayerOptions extends FrameClock {
  stage: HTMLElement;
  /** The inner width of the overlay's view, the axis a mirrored scene is reflected in. */
  viewWidth(): number;
  /** A play ended by itself (never called for one that was replaced or cleared). */
  finished(id: number): void;
}

export interface GeniePlayer {
  play(payload: unknown): void;
  clear(): void;
}

const FONT = "13px -apple-system, 'Segoe UI', sans-serif";

type Style = Partial<Record<keyof CSSStyleDeclaration, string>>;

function box(doc: Document, style: Style, text?: string): HTMLElement {
  const el = doc.createElement("div");
  Object.assign(el.style, style);
  if (text !== undefined) el.textContent = text;
  return el;
}

function picture(doc: Document, play: GeniePlay, shift: number, flipped: boolean): HTMLElement {
  const { target, colors, title } = play;
  const pic = box(doc, {
    position: "absolute",
    left: `${-shift}px`,
    top: "0",
    width: `${target.width}px`,
    height: `${target.height}px`,
    boxSizing: "border-box",
    overflow: "hidden",
    background: colors.bg,
    border: `1px solid ${colors.line}`,
    borderRadius: "10px",
    font: FONT,
    // In a mirrored scene the container is flipped; flipping each picture
    // back keeps its text readable.
    transform: flipped ? "scaleX(-1)" : "",
  });
  pic.appendChild(
    box(
      doc,
      {
        height: "30px",
        lineHeight: "30px",
        textAlign: "center",
        color: colors.ink,
        borderBottom: `1px solid ${colors.line}`,
        whiteSpace: "nowrap",
        overflow: "hidden",
      },
      title,
    ),
  );
  pic.appendChild(
    box(
      doc,
      {
        height: `${Math.max(0, target.height - 32)}px`,
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        color: colors.muted,
        fontSize: "34px",
        fontWeight: "300",
        letterSpacing: "-0.8px",
        whiteSpace: "nowrap",
        overflow: "hidden",
      },
      title,
    ),
  );
  return pic;
}

export function createPlayer(options: PlayerOptions): GeniePlayer {
  const { stage } = options;
  const doc = stage.ownerDocument;
  let stop: (() => void) | null = null;

  function clear(): void {
    stop?.();
    stop = null;
    stage.replaceChildren();
  }

  function play(payload: unknown): void {
    clear();
    const request = readPlay(payload);
    if (!request) return;
    const { id, target, values } = request;
    const real: Scene = { source: request.source, target };
    if (!drawable(real)) {
      // Nothing to draw: let the window appear now rather than after the
      // back end's watchdog.
      options.finished(id);
      return;
    }

    const n = stripCount(values.slices);
    const w = target.width / n;
    const mirrored = isMirrored(real);
    const scene = mirrored ? mirrorScene(real, options.viewWidth()) : real;

    const container = box(doc, {
      position: "absolute",
      inset: "0",
      opacity: "0",
      transform: mirrored ? "scaleX(-1)" : "",
    });
    const strips: HTMLElement[] = [];
    for (let i = 0; i < n; i++) {
      const strip = box(doc, {
        position: "absolute",
        left: "0",
        top: "0",
        transformOrigin: "top left",
        overflow: "hidden",
        // One pixel of overlap hides the seams between strips.
        width: `${w + 1}px`,
        height: `${target.height}px`,
      });
      strip.appendChild(picture(doc, request, i * w, mirrored));
      container.appendChild(strip);
      strips.push(strip);
    }
    stage.appendChild(container);

    const apply = (p: number, opacity: number) => {
      for (let i = 0; i < n; i++) {
        const [a, b, c, d, e, f] = stripMatrix(i, n, p, scene, values);
        strips[i].style.transform = `matrix(${a}, ${b}, ${c}, ${d}, ${e}, ${f})`;
      }
      container.style.opacity = String(opacity);
    };

    const start = options.now();
    let handle: number | null = null;
    let step: (t: number) => boolean;

    if (request.closing) {
      apply(1, 1);
      step = (t) => {
        const s = values.closeMs > 0 ? t / values.closeMs : 1;
        const p = closingProgress(s);
        apply(p, closingOpacity(p));
        return s >= 1;
      };
    } else {
      apply(0, 0);
      const spring = createSpring(values.spring, 0);
      let driven = 0;
      step = (t) => {
        const springTime = Math.max(0, t - values.delayMs);
        spring.step((springTime - driven) / 1000);
        driven = springTime;
        apply(spring.position, openingOpacity(t, values.delayMs, values.fadeInMs));
        return spring.atRest;
      };
    }

    const tick = () => {
      handle = null;
      if (step(options.now() - start)) {
        stop = null;
        options.finished(id);
      } else {
        handle = options.requestFrame(tick);
      }
    };

    stop = () => {
      if (handle !== null) options.cancelFrame(handle);
      handle = null;
    };
    handle = options.requestFrame(tick);
  }

  return { play, clear };
}
