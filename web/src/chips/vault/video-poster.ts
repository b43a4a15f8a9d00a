// A poster frame for a video the library has no thumbnail for: the video is
// loaded muted, seeked a little way in, and the next frame is drawn to
// 256 x 256, scaled to cover and centred. A frame that is nearly all
// transparent counts as a failed capture.
export const POSTER_SIZE = 256;
export const METADATA_TIMEOUT_MS = 15000;
export const SEEK_TIMEOUT_MS = 15000;
export const FRAME_TIMEOUT_MS = 3000;
export const NO_FRAME_CALLBACK_WAIT_MS = 200;
// A data-URL image shorter than this is no real thumbnail.
export const MIN_DATA_URL_THUMB = 12000;

export interface VideoLike {
  muted: boolean;
  preload: string;
  src: string;
  duration: number;
  currentTime: number;
  videoWidth: number;
  videoHeight: number;
  addEventListener(type: string, fn: () => void, opts?: { once?: boolean }): void;
  removeEventListener(type: string, fn: () => void): void;
  requestVideoFrameCallback?(fn: () => void): number;
  load?(): void;
  removeAttribute?(name: string): void;
}

export interface PosterCanvas {
  width: number;
  height: number;
  getContext(kind: "2d"): {
    drawImage(src: unknown, dx: number, dy: number, dw: number, dh: number): void;
    getImageData(x: number, y: number, w: number, h: number): { data: ArrayLike<number> };
  } | null;
  toDataURL(type: string): string;
}

export interface PosterDeps {
  makeVideo(): VideoLike;
  makeCanvas(w: number, h: number): PosterCanvas;
}

// Where the poster is taken: a tenth in, at least 0.5 s, never later than
// 0.1 s before the end.
export function seekPoint(duration: number): number {
  const want = Math.max(0.5, Number.isFinite(duration) ? duration / 10 : 0);
  if (!Number.isFinite(duration)) return want;
  return Math.max(0, Math.min(want, duration - 0.1));
}

// The draw rectangle that covers a square of `size` with a w x h frame.
export function coverRect(w: number, h: number, size: number): { x: number; y: number; w: number; h: number } {
  const scale = Math.max(size / w, size / h);
  const dw = w * scale;
  const dh = h * scale;
  return { x: (size - dw) / 2, y: (size - dh) / 2, w: dw, h: dh };
}

// Whether fewer than 5 % of the pixels have alpha above 8.
export function isBlank(rgba: ArrayLike<number>): boolean {
  const pixels = Math.floor(rgba.length / 4);
  let seen = 0;
  for (let i = 3; i < rgba.length; i += 4) if (rgba[i] > 8) seen++;
  return pixels === 0 || seen < pixels * 0.05;
}

// Whether an item's current thumbnail is missing for poster purposes.
export function needsPoster(thumbPath: string | undefined, ownImage: string | undefined): boolean {
  if (thumbPath) return false;
  if (!ownImage) return true;
  return ownImage.startsWith("data:") && ownImage.length < MIN_DATA_URL_THUMB;
}

function waitFor(video: VideoLike, event: string, ms: number, message: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const done = () => {
      clearTimeout(timer);
      video.removeEventListener(event, done);
      resolve();
    };
    const timer = setTimeout(() => {
      video.removeEventListener(event, done);
      reject(new Error(message));
    }, ms);
    video.addEventListener(event, done, { once: true });
  });
}

function nextFrame(video: VideoLike): Promise<void> {
  return new Promise((resolve) => {
    if (typeof video.requestVideoFrameCallback !== "function") {
      setTimeout(resolve, NO_FRAME_CALLBACK_WAIT_MS);
      return;
    }
    const timer = setTimeout(resolve, FRAME_TIMEOUT_MS);
    video.requestVideoFrameCallback(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

// The poster as PNG Base64 (no data-URL prefix), or a rejection with
// "video metadata timeout", "video seek timeout" or "blank capture".
export async function capturePoster(url: string, deps: PosterDeps): Promise<string> {
  const video = deps.makeVideo();
  video.muted = true;
  video.preload = "auto";
  try {
    const meta = waitFor(video, "loadedmetadata", METADATA_TIMEOUT_MS, "video metadata timeout");
    video.src = url;
    video.load?.();
    await meta;
    const seeked = waitFor(video, "seeked", SEEK_TIMEOUT_MS, "video seek timeout");
    video.currentTime = seekPoint(video.duration);
    await seeked;
    await nextFrame(video);
    const canvas = deps.makeCanvas(POSTER_SIZE, POSTER_SIZE);
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("blank capture");
    const r = coverRect(video.videoWidth || POSTER_SIZE, video.videoHeight || POSTER_SIZE, POSTER_SIZE);
    ctx.drawImage(video, r.x, r.y, r.w, r.h);
    if (isBlank(ctx.getImageData(0, 0, POSTER_SIZE, POSTER_SIZE).data)) throw new Error("blank capture");
    const data = canvas.toDataURL("image/png");
    return data.slice(data.indexOf(",") + 1);
  } finally {
    video.removeAttribute?.("src");
    video.load?.();
  }
}
