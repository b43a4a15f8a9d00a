// Paths dropped on the chip window, handled one drop after another. The same
// set of paths dropped again within 4000 ms of its last drop is ignored.
export const DROP_DEDUPE_MS = 4000;

export class DropQueue {
  private last = new Map<string, number>();
  private tail: Promise<void> = Promise.resolve();

  constructor(
    private readonly handle: (paths: string[]) => Promise<void>,
    private readonly now: () => number = () => Date.now(),
  ) {}

  // Queues a drop; the promise settles when this drop has been handled (or
  // at once when it is ignored). Errors of the handler stay in the handler.
  drop(paths: string[]): Promise<void> {
    const unique = [...new Set(paths.filter((p) => typeof p === "string" && p !== ""))];
    if (unique.length === 0) return Promise.resolve();
    const key = [...unique].sort().join("\u0000");
    const t = this.now();
    const prev = this.last.get(key);
    if (prev !== undefined && t - prev < DROP_DEDUPE_MS) return Promise.resolve();
    this.last.set(key, t);
    for (const [k, at] of this.last) if (t - at >= DROP_DEDUPE_MS) this.last.delete(k);
    const run = this.tail.then(() => this.handle(unique).catch(() => {}));
    this.tail = run;
    return run;
  }
}
