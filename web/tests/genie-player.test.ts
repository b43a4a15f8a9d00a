import { describe, expect, it } from "vitest";
import { createPlayer } from "../src/genie-player";
import { FakeDocument, FakeElement, fakeFrames } from "./fake-dom";

const VIEW = 1440;

function setup() {
  const stage = new FakeElement(new FakeDocument());
  const frames = fakeFrames();
  const finished: number[] = [];
  const player = createPlayer({
    stage: stage as unknown as HTMLElement,
    requestFrame: frames.requestFrame,
    cancelFrame: frames.cancelFrame,
    now: frames.now,
    viewWidth: () => VIEW,
    finished: (id) => finished.push(id),
  });
  const container = () => stage.children[0];
  const strips = () => container().children;
  const matrices = () =>
    strips().map((s) => (/^matrix\((.*)\)$/.exec(s.style.transform)?.[1] ?? "").split(", ").map(Number));
  return { stage, frames, finished, player, container, strips, matrices };
}

function request(over: Record<string, unknown> = {}) {
  return {
    id: 7,
    closing: false,
    title: "Inbox",
    source: { x: 40, y: 700 },
    target: { x: 300, y: 100, width: 400, height: 300 },
    colors: { bg: "#fafafa", ink: "#101010", muted: "#707070", line: "#cccccc" },
    values: { slices: 8 },
    ...over,
  };
}

/** Runs frames of 16 ms until the play reports or `limit` ms have passed; the time it took. */
function runUntilFinished(t: ReturnType<typeof setup>, limit = 5000) {
  let elapsed = 0;
  while (t.finished.length === 0 && elapsed < limit) {
    t.frames.advance(16);
    elapsed += 16;
  }
  return elapsed;
}

describe("building the picture", () => {
  it("cuts the picture into strips, each showing its own column", () => {
    const t = setup();
    t.player.play(request());
    expect(t.stage.children).toHaveLength(1);
    expect(t.strips()).toHaveLength(8);
    t.strips().forEach((strip, i) => {
      expect(strip.style).toMatchObject({ position: "absolute", transformOrigin: "top left", overflow: "hidden", width: "51px", height: "300px" });
      const picture = strip.children[0];
      expect(picture.style).toMatchObject({
        left: `${-i * 50}px`,
        width: "400px",
        height: "300px",
        boxSizing: "border-box",
        background: "#fafafa",
        border: "1px solid #cccccc",
        borderRadius: "10px",
        font: "13px -apple-system, 'Segoe UI', sans-serif",
        transform: "",
      });
      const [bar, body] = picture.children;
      expect(bar).toMatchObject({ textContent: "Inbox" });
      expect(bar.style).toMatchObject({ height: "30px", lineHeight: "30px", color: "#101010", borderBottom: "1px solid #cccccc" });
      expect(body).toMatchObject({ textContent: "Inbox" });
      expect(body.style).toMatchObject({ height: "268px", color: "#707070", fontSize: "34px", fontWeight: "300", letterSpacing: "-0.8px" });
    });
  });

  it.each([
    [0, 1],
    [-3, 1],
    [36.6, 37],
    [undefined, 37],
  ])("slices %s gives %d strips", (slices, n) => {
    const t = setup();
    t.player.play(request({ values: { slices } }));
    expect(t.strips()).toHaveLength(n);
  });

  it("draws a source right of the target as the mirror image, with pictures flipped back", () => {
    const right = setup();
    right.player.play(request({ source: { x: 1300, y: 700 } }));
    const left = setup();
    // The same scene reflected in the view's centre line.
    left.player.play(request({ source: { x: VIEW - 1300, y: 700 }, target: { x: VIEW - 300 - 400, y: 100, width: 400, height: 300 } }));

    expect(right.container().style.transform).toBe("scaleX(-1)");
    expect(left.container().style.transform).toBe("");
    for (const strip of right.strips()) expect(strip.children[0].style.transform).toBe("scaleX(-1)");
    for (const step of [0, 100, 200]) {
      right.frames.advance(step);
      left.frames.advance(step);
      expect(right.matrices()).toEqual(left.matrices());
    }
  });
});

describe("opening", () => {
  it("starts at the source, transparent through the delay, fades in and reports once at rest", () => {
    const t = setup();
    t.player.play(request({ values: { slices: 8, delayMs: 40, fadeInMs: 100 } }));
    expect(t.container().style.opacity).toBe("0");
    expect(t.matrices().every((m) => m[0] === 0 && m[4] === 40)).toBe(true);

    t.frames.advance(30);
    expect(t.container().style.opacity).toBe("0");
    expect(t.matrices().every((m) => m[4] === 40)).toBe(true); // the spring waits for the delay
    t.frames.advance(40);
    expect(Number(t.container().style.opacity)).toBeCloseTo(0.3, 9);

    const took = 70 + runUntilFinished(t);
    expect(t.finished).toEqual([7]);
    expect(took).toBeGreaterThan(300);
    expect(t.container().style.opacity).toBe("1");
    t.matrices().forEach(([a, b, , d, e, f], i) => {
      expect([a, b, d, f]).toEqual([1, 0, 1, 100]);
      expect(e).toBeCloseTo(300 + i * 50, 9);
    });
    expect(t.frames.pending).toBe(0);
    t.frames.advance(16);
    expect(t.finished).toEqual([7]);
  });

  it("with the defaults takes longer than the delay", () => {
    const t = setup();
    t.player.play(request({ values: undefined }));
    t.frames.advance(5);
    expect(t.finished).toEqual([]);
    expect(runUntilFinished(t)).toBeGreaterThan(100);
    expect(t.finished).toEqual([7]);
  });
});

describe("closing", () => {
  it("starts on the target and reports after exactly closeMs, faded out at the source", () => {
    const t = setup();
    t.player.play(request({ closing: true, id: 9 }));
    expect(t.container().style.opacity).toBe("1");
    expect(t.matrices()[3]).toEqual([1, 0, 0, 1, 450, 100]);

    t.frames.advance(350);
    expect(Number(t.container().style.opacity)).toBeLessThan(1);
    expect(Number(t.container().style.opacity)).toBeGreaterThan(0);
    t.frames.advance(19);
    expect(t.finished).toEqual([]);
    t.frames.advance(1);
    expect(t.finished).toEqual([9]);
    expect(t.container().style.opacity).toBe("0");
    expect(t.matrices().every((m) => m[0] === 0 && m[4] === 40)).toBe(true);
    expect(t.frames.pending).toBe(0);
  });

  it("with closeMs 0 ends on the first frame", () => {
    const t = setup();
    t.player.play(request({ closing: true, values: { closeMs: 0 } }));
    t.frames.advance(0);
    expect(t.finished).toEqual([7]);
  });
});

describe("replacing and clearing", () => {
  it("a new play stops the running one without reporting it", () => {
    const t = setup();
    t.player.play(request({ id: 1 }));
    t.frames.advance(100);
    t.player.play(request({ id: 2, closing: true }));
    expect(t.stage.children).toHaveLength(1);
    expect(t.frames.pending).toBe(1);
    runUntilFinished(t);
    t.frames.advance(2000);
    expect(t.finished).toEqual([2]);
  });

  it("clear during a closing empties the stage and reports nothing", () => {
    const t = setup();
    t.player.play(request({ closing: true }));
    t.frames.advance(100);
    t.player.clear();
    expect(t.stage.children).toEqual([]);
    expect(t.frames.pending).toBe(0);
    t.frames.advance(1000);
    expect(t.finished).toEqual([]);
  });

  it("a request it cannot draw is reported at once; one without an id is dropped", () => {
    const t = setup();
    t.player.play(request({ id: 3, target: { x: 0, y: 0, width: 0, height: 300 } }));
    t.player.play(request({ id: 4, source: { x: null, y: 0 } }));
    expect(t.finished).toEqual([3, 4]);
    t.player.play(request({ id: "5" }));
    expect(t.stage.children).toEqual([]);
    expect(t.frames.pending).toBe(0);
    expect(t.finished).toEqual([3, 4]);
  });
});
