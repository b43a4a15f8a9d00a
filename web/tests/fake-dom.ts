// Just enough of an element for the overlay player: styles as plain
// records, children as an array, text as a field.
export class FakeElement {
  style: Record<string, string> = {};
  children: FakeElement[] = [];
  textContent = "";
  constructor(readonly ownerDocument: FakeDocument) {}
  appendChild(child: FakeElement) {
    this.children.push(child);
    return child;
  }
  replaceChildren(...children: FakeElement[]) {
    this.children = children;
  }
}

export class FakeDocument {
  createElement() {
    return new FakeElement(this);
  }
}

/** A frame queue run by hand against a clock that only moves when told to. */
export function fakeFrames() {
  let time = 1000;
  let next = 1;
  const queue = new Map<number, () => void>();
  return {
    requestFrame(callback: () => void) {
      queue.set(next, callback);
      return next++;
    },
    cancelFrame(handle: number) {
      queue.delete(handle);
    },
    now: () => time,
    get pending() {
      return queue.size;
    },
    /** Moves the clock by ms and runs the frames that were waiting. */
    advance(ms: number) {
      time += ms;
      const due = [...queue.values()];
      queue.clear();
      for (const run of due) run();
    },
  };
}
