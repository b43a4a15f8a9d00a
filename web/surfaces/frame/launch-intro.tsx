// The one-minute tour after the move to the cloud sign-in. Loaded on demand.
import { AnimatePresence, motion, useReducedMotion } from "motion/react";
import { useEffect, useRef, useState } from "react";
import { introKey, introScenes } from "./intro";

// Clips and stills per scene, when the build has them; without them the
// picture area is drawn.
const media: Record<string, { clip?: string; still?: string }> = {};

function useClip(url: string | undefined) {
  const [blobUrl, setBlobUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!url) return;
    let live = true;
    let made: string | null = null;
    void fetch(url)
      .then((r) => (r.ok ? r.blob() : null))
      .then((b) => {
        if (b && live) setBlobUrl((made = URL.createObjectURL(b)));
      })
      .catch(() => {});
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [url]);
  return blobUrl;
}

export default function LaunchIntro(props: { onDone: () => void }) {
  const reduced = useReducedMotion() ?? false;
  const [started, setStarted] = useState(false);
  const [at, setAt] = useState(0);
  const [paused, setPaused] = useState(false);
  const [hovering, setHovering] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const root = useRef<HTMLDivElement | null>(null);
  const scene = introScenes[at];
  const m = media[scene.id] ?? {};
  const clip = useClip(m.clip);

  useEffect(() => root.current?.focus(), [started]);
  useEffect(() => setElapsed(0), [at]);
  // The scene's time runs while not paused, not hovered, not reduced motion.
  useEffect(() => {
    if (!started || reduced || paused || hovering || scene.seconds === null) return;
    const step = 100;
    const timer = setInterval(() => {
      setElapsed((e) => {
        const next = e + step;
        if (next >= (scene.seconds ?? 0) * 1000) {
          setAt((a) => Math.min(introScenes.length - 1, a + 1));
          return 0;
        }
        return next;
      });
    }, step);
    return () => clearInterval(timer);
  }, [started, reduced, paused, hovering, scene.seconds]);

  const go = (n: number) => {
    if (n >= introScenes.length) props.onDone();
    else setAt(Math.max(0, n));
  };

  if (!started) {
    return (
      <div
        ref={root}
        className="launch-intro launch-intro--start"
        tabIndex={-1}
        role="dialog"
        aria-label="Something new"
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            setStarted(true);
          } else if (e.key === "Escape") props.onDone();
        }}
      >
        <button type="button" className="launch-intro__skip" onClick={props.onDone}>
          Skip
        </button>
        <div className="launch-intro__kicker">Something new</div>
        <h1>Things look a little different.</h1>
        <p>Take a one-minute tour of what's new.</p>
        <button type="button" className="btn btn--primary" onClick={() => setStarted(true)}>
          Start the tour
        </button>
      </div>
    );
  }

  const fraction = scene.seconds ? Math.min(1, elapsed / (scene.seconds * 1000)) : 1;
  return (
    <div
      ref={root}
      className="launch-intro"
      tabIndex={-1}
      role="dialog"
      aria-label="What's new"
      onKeyDown={(e) => {
        const r = introKey(e.key, at, introScenes.length);
        if (r === null) return;
        e.preventDefault();
        if (r === "end") props.onDone();
        else if (r === "replay") {
          setAt(0);
          setElapsed(0);
        } else if (r === "pause") setPaused((p) => !p);
        else setAt(r);
      }}
    >
      <button type="button" className="launch-intro__skip" onClick={props.onDone}>
        Skip
      </button>
      <div className="launch-intro__progress" role="group" aria-label="Intro progress">
        {introScenes.map((s, i) => (
          <button
            key={s.id}
            type="button"
            aria-label={s.id}
            aria-current={i === at ? "step" : undefined}
            className="launch-intro__tick"
            onClick={() => setAt(i)}
          >
            <span style={{ width: `${i < at ? 100 : i === at ? fraction * 100 : 0}%` }} />
          </button>
        ))}
      </div>
      {paused ? <div className="launch-intro__paused" role="status">Paused</div> : null}
      <AnimatePresence mode="wait">
        <motion.section
          key={scene.id}
          className="launch-intro__scene"
          initial={reduced ? false : { opacity: 0, y: 12 }}
          animate={{ opacity: 1, y: 0 }}
          exit={reduced ? undefined : { opacity: 0, y: -12 }}
        >
          <div className="launch-intro__picture" onPointerEnter={() => setHovering(true)} onPointerLeave={() => setHovering(false)}>
            {clip && !reduced ? (
              <video src={clip} poster={m.still} autoPlay loop muted playsInline aria-hidden="true" />
            ) : m.still ? (
              <img src={m.still} alt="" />
            ) : (
              <div className="launch-intro__drawn" aria-hidden="true">
                {scene.id}
              </div>
            )}
          </div>
          <div className="launch-intro__kicker">{scene.kicker}</div>
          <h1>{scene.title}</h1>
          {scene.text ? <p>{scene.text}</p> : null}
        </motion.section>
      </AnimatePresence>
      <footer className="launch-intro__foot">
        <button type="button" className="btn" onClick={() => go(at - 1)} disabled={at === 0}>
          Back
        </button>
        <button type="button" className="btn btn--primary" onClick={() => go(at + 1)}>
          {at === 0 ? "See what's new" : "Next"}
        </button>
      </footer>
    </div>
  );
}
