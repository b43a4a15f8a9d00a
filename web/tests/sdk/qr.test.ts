// The QR encoder, read back by an independent decoder.
import jsQR from "jsqr";
import { describe, expect, it } from "vitest";
import { qrMatrix, qrSvg } from "../../sdk/kit/qr";

function decode(text: string) {
  const m = qrMatrix(text);
  const scale = 4;
  const n = (m.length + 8) * scale;
  const rgba = new Uint8ClampedArray(n * n * 4).fill(255);
  m.forEach((row, y) =>
    row.forEach((dark, x) => {
      if (!dark) return;
      for (let dy = 0; dy < scale; dy++) {
        for (let dx = 0; dx < scale; dx++) {
          const o = (((y + 4) * scale + dy) * n + (x + 4) * scale + dx) * 4;
          rgba[o] = rgba[o + 1] = rgba[o + 2] = 0;
        }
      }
    }),
  );
  return { size: m.length, read: jsQR(rgba, n, n)?.data };
}

describe("QR code", () => {
  it("encodes an authenticator link that reads back exactly", () => {
    const uri = "otpauth://totp/Tovel:ana%40studio.test?secret=JBSWY3DPEHPK3PXP&issuer=Tovel&algorithm=SHA1&digits=6&period=30";
    const { size, read } = decode(uri);
    expect(read).toBe(uri);
    // 109 bytes: more than version 6 holds at level M (106), so version 7.
    expect(size).toBe(4 * 7 + 17);
  });

  it.each([
    ["one byte", "a"],
    ["UTF-8 text", "Ünïcödé — ✓ café"],
    ["a version with version information and many blocks", "x".repeat(400)],
    ["a long text with a 16-bit length", "otpauth://".repeat(120)],
  ])("%s", (_, text) => {
    expect(decode(text).read).toBe(text);
  });

  it("refuses more than the largest version holds", () => {
    expect(() => qrMatrix("y".repeat(2331))).not.toThrow();
    expect(() => qrMatrix("y".repeat(2332))).toThrow("Text too long for a QR code");
  });

  it("draws on white with the quiet zone, at most 220 pixels", () => {
    const svg = qrSvg("otpauth://totp/x?secret=AB");
    expect(svg).toMatch(/^<svg [^>]*width="(\d+)"/);
    expect(Number(/width="(\d+)"/.exec(svg)?.[1])).toBeLessThanOrEqual(220);
    expect(svg).toContain('fill="#fff"');
    expect(svg).toContain("viewBox=\"0 0 33 33\"");
  });
});
