// Redraws a picked image before it is stored: a bounded size and one known
// format, so a huge or exotic file never leaves the page as it came.
export interface RedrawOptions {
  type: "image/jpeg" | "image/png";
  maxSide: number;
  quality?: number;
  // Painted under the image (JPEG has no transparency).
  background?: string;
  // A vector image has no natural size worth keeping: draw it at exactly
  // `maxSide` on its longer side.
  scaleVectorTo?: number;
}

// The size to draw at: the longer side at most `maxSide`, never enlarged,
// except a vector image, which goes to `scaleVectorTo` exactly.
export function fitSize(w: number, h: number, maxSide: number, vectorSide?: number): { w: number; h: number } {
  if (!(w > 0) || !(h > 0)) return { w: 0, h: 0 };
  const longer = Math.max(w, h);
  const scale = vectorSide ? vectorSide / longer : Math.min(1, maxSide / longer);
  return { w: Math.max(1, Math.round(w * scale)), h: Math.max(1, Math.round(h * scale)) };
}

function loadImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("image could not be decoded"));
    img.src = url;
  });
}

// Answers a data URL, or null when the file is not an image the page can
// decode.
export async function redrawImage(file: Blob, o: RedrawOptions): Promise<string | null> {
  const url = URL.createObjectURL(file);
  try {
    const img = await loadImage(url);
    const svg = file.type === "image/svg+xml";
    const { w, h } = fitSize(img.naturalWidth || img.width, img.naturalHeight || img.height, o.maxSide, svg ? o.scaleVectorTo : undefined);
    if (!w || !h) return null;
    const canvas = document.createElement("canvas");
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext("2d");
    if (!ctx) return null;
    if (o.background) {
      ctx.fillStyle = o.background;
      ctx.fillRect(0, 0, w, h);
    }
    ctx.drawImage(img, 0, 0, w, h);
    return canvas.toDataURL(o.type, o.quality);
  } catch {
    return null;
  } finally {
    URL.revokeObjectURL(url);
  }
}

// The redraw of a person's photo: a JPEG at most 384 pixels on its longer
// side on the app's dark ground.
export const photoRedraw: RedrawOptions = { type: "image/jpeg", maxSide: 384, quality: 0.82, background: "#101319", scaleVectorTo: 384 };
