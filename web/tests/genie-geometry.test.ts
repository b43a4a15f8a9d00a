import { describe, expect, it } from "vitest";
import {
  DEFAULT_VALUES,
  closingOpacity,
  closingProgress,
  createSpring,
  easeIn,
  isMirrored,
  mirrorScene,
  openingOpacity,
  readPlay,
  readValues,
  stripCount,
  stripMatrix,
  type Scene,
} from "../src/genie-geometry";

const scene: Scene = { source: { x: 40, y: 700 }, target: { x: 300, y: 100, width: 560, height: 400 } };
const shape = DEFAULT_VALUES;

function strips(p: number, s: Scene = scene, n = 8, values = shape) {
  return Array.from({ length: n }, (_, i) => {
    const [a, b, c, d, e, f] = stripMatrix(i, n, p, s, values);
    const w = s.target.width / n;
    return { a, b, c, d, x0: e, x1: e + a * w, top: f, height: d * s.target.height };
  });
}

describe("strip count", () => {
  it.each([
    [0, 1],
    [-3, 1],
    [0.4, 1],
    [36.6, 37],
    [1, 1],
    [NaN, 1],
  ])("slices %d draws %d strips", (slices, n) => {
    expect(stripCount(slices)).toBe(n);
  });
});

describe("strip geometry", () => {
  it("at p = 1 lays every strip on its own column of the target", () => {
    const w = scene.target.width / 8;
    strips(1).forEach((s, i) => {
      expect(s.x0).toBeCloseTo(scene.target.x + i * w, 9);
      expect(s.x1 - s.x0).toBeCloseTo(w, 9);
      expect(s.height).toBeCloseTo(scene.target.height, 9);
      expect(s.top).toBeCloseTo(scene.target.y, 9);
      expect(s.b).toBeCloseTo(0, 9);
      expect(s.c).toBe(0);
    });
  });

  it("at p = 0 collapses to the source point with the neck's height", () => {
    for (const s of strips(0)) {
      expect(s.x0).toBe(scene.source.x);
      expect(s.a).toBe(0);
      expect(s.height).toBeCloseTo(shape.neckPx, 9);
      expect(s.top).toBeCloseTo(scene.source.y - shape.neckPx / 2, 9);
    }
  });

  it("on the way keeps strips in order, with the right edge ahead and growing towards the target", () => {
    for (const p of [0.2, 0.5, 0.8]) {
      const row = strips(p);
      for (let i = 1; i < row.length; i++) expect(row[i].x0).toBeGreaterThanOrEqual(row[i - 1].x1 - 1e-9);
    }
    const mid = strips(0.5);
    const rightTravel = mid[7].x1 - scene.source.x;
    const leftTravel = mid[0].x0 - scene.source.x;
    expect(rightTravel / (scene.target.x + 560 - scene.source.x)).toBeGreaterThan(leftTravel / (scene.target.x - scene.source.x));
    expect(mid[7].height).toBeGreaterThan(mid[0].height);
  });

  it("lets a spring overshoot carry the strips past the target", () => {
    const over = strips(1.02);
    expect(over[7].x1).toBeGreaterThan(scene.target.x + scene.target.width);
  });

  it("gives full height from the start when the reach point is at or left of the source", () => {
    for (const source of [{ x: 300 + 0.43 * 560, y: 700 }, { x: 600, y: 50 }]) {
      const s: Scene = { ...scene, source };
      for (const p of [0, 0.3, 0.7, 1]) {
        for (const strip of strips(p, s)) expect(strip.height).toBeCloseTo(s.target.height, 9);
      }
    }
  });
});

describe("mirroring", () => {
  it("mirrors only a source right of the target's centre", () => {
    expect(isMirrored(scene)).toBe(false);
    expect(isMirrored({ ...scene, source: { x: 580, y: 0 } })).toBe(false);
    expect(isMirrored({ ...scene, source: { x: 581, y: 0 } })).toBe(true);
  });

  it("reflects the scene about the view's centre, and back again", () => {
    const right: Scene = { source: { x: 1300, y: 640 }, target: { x: 200, y: 80, width: 500, height: 300 } };
    const flipped = mirrorScene(right, 1440);
    expect(flipped).toEqual({ source: { x: 140, y: 640 }, target: { x: 740, y: 80, width: 500, height: 300 } });
    expect(isMirrored(flipped)).toBe(false);
    expect(mirrorScene(flipped, 1440)).toEqual(right);
  });
});

describe("values", () => {
  it("falls back to the defaults for missing, non-numeric or unusable fields", () => {
    expect(readValues(undefined)).toEqual(DEFAULT_VALUES);
    expect(readValues([1, 2])).toEqual(DEFAULT_VALUES);
    expect(
      readValues({ slices: "12", neckPx: -1, lead: -1, curve: null, delayMs: -5, closeMs: Infinity, spring: { mass: 0, damping: 0 } }),
    ).toEqual(DEFAULT_VALUES);
  });

  it("keeps the fields that are given", () => {
    const v = readValues({ slices: 12, reach: -0.2, fadeInMs: 0, spring: { stiffness: 300 } });
    expect(v).toEqual({ ...DEFAULT_VALUES, slices: 12, reach: -0.2, fadeInMs: 0, spring: { ...DEFAULT_VALUES.spring, stiffness: 300 } });
  });

  it("reads a play request, keeping unusable coordinates as NaN", () => {
    expect(readPlay({ closing: true })).toBeNull();
    const play = readPlay({ id: 4, title: 7, source: { x: null, y: 3 }, target: { x: 1, y: 2, width: 3, height: 4 }, colors: { bg: " #000 " } });
    expect(play).toMatchObject({ id: 4, closing: false, title: "", target: { x: 1, y: 2, width: 3, height: 4 } });
    expect(play?.source.x).toBeNaN();
    expect(play?.colors).toEqual({ bg: "#000", ink: "#111111", muted: "#666666", line: "#dddddd" });
  });
});

describe("timing", () => {
  it("brings the spring to rest at exactly 1, only once it is both slow and close", () => {
    const spring = createSpring(DEFAULT_VALUES.spring);
    let t = 0;
    let peak = 0;
    while (!spring.atRest && t < 5) {
      spring.step(1 / 60);
      t += 1 / 60;
      peak = Math.max(peak, spring.position);
      if (!spring.atRest) expect(Math.abs(spring.speed) >= 0.01 || Math.abs(1 - spring.position) >= 0.005).toBe(true);
    }
    expect(spring.atRest).toBe(true);
    expect(spring.position).toBe(1);
    expect(spring.speed).toBe(0);
    expect(peak).toBeGreaterThan(1); // the default spring is underdamped
    expect(t).toBeGreaterThan(0.2);
    expect(t).toBeLessThan(2.5);
  });

  it("settles at about the same time whatever the frame rate", () => {
    const settle = (dt: number) => {
      const spring = createSpring(DEFAULT_VALUES.spring);
      let t = 0;
      while (!spring.atRest) {
        spring.step(dt);
        t += dt;
      }
      return t;
    };
    expect(Math.abs(settle(1 / 30) - settle(1 / 144))).toBeLessThan(1 / 30);
  });

  it("eases the closing in along the Bézier (0.42, 0, 1, 1)", () => {
    // At curve parameter u = 0.5 the curve passes through (0.6575, 0.5).
    expect(easeIn(0.6575)).toBeCloseTo(0.5, 9);
    expect(easeIn(0)).toBe(0);
    expect(easeIn(1)).toBe(1);
    expect(easeIn(0.5)).toBeLessThan(0.5);
    expect([closingProgress(-1), closingProgress(0), closingProgress(1), closingProgress(2)]).toEqual([1, 1, 0, 0]);
  });

  it.each([
    [1, 1],
    [0.15, 1],
    [0.075, 0.5],
    [0, 0],
  ])("closing at p = %d has opacity %d", (p, opacity) => {
    expect(closingOpacity(p)).toBeCloseTo(opacity, 12);
  });

  it("keeps the opening transparent through the delay, then fades in", () => {
    expect([0, 4.9, 5, 65, 125, 400].map((t) => openingOpacity(t, 5, 120))).toEqual([0, 0, 0, 0.5, 1, 1]);
    expect(openingOpacity(5, 5, 0)).toBe(1);
  });
});
