// The overlay window's page. It draws what the back end asks for and
// reports back; every failure to talk to the back end is swallowed, since
// the back end then just opens chip windows without the animation.
import { hasEngine, invoke, listen } from "./bridge";
import { createPlayer } from "./genie-player";

function quietly(call: () => Promise<unknown>): void {
  try {
    call().catch(() => undefined);
  } catch {
    // A bridge that throws before it returns a promise is ignored the same way.
  }
}

const stage = document.getElementById("stage");

if (hasEngine() && stage) {
  const player = createPlayer({
    stage,
    requestFrame: (callback) => window.requestAnimationFrame(() => callback()),
    cancelFrame: (handle) => window.cancelAnimationFrame(handle),
    now: () => performance.now(),
    viewWidth: () => window.innerWidth,
    finished: (id) => quietly(() => invoke("genie_finished", { id })),
  });

  quietly(() =>
    Promise.all([
      listen("genie-play", ({ payload }) => player.play(payload)),
      listen("genie-clear", () => player.clear()),
    ]).then(() => invoke("genie_ready")),
  );
}
