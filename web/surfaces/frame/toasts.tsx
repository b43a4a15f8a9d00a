// The frame's passing messages: toasts and the busy pill.
import { useEffect, useState } from "react";
import { onRetryWaiting, retryWaiting } from "../../shell/cloud";
import { toasts, type Toast } from "../../shell/notice";
import { useCell } from "../../sdk/kit/use-store";

export function Toasts() {
  const list = useCell(toasts) as Toast[];
  return (
    <div className="toasts" role="status" aria-live="polite">
      {list.map((t) => (
        <div className={t.tone === "error" ? "toast toast--error" : "toast"} key={t.id}>
          <span aria-hidden="true">{t.tone === "error" ? "!" : "✓"}</span> {t.text}
        </div>
      ))}
    </div>
  );
}

// Shown only while the cloud client has been waiting to retry for a while.
export function BusyPill() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const follow = (n: number) => {
      if (n > 0 && !timer) timer = setTimeout(() => setShown(true), 400);
      if (n === 0) {
        if (timer) clearTimeout(timer);
        timer = null;
        setShown(false);
      }
    };
    follow(retryWaiting());
    const off = onRetryWaiting(follow);
    return () => {
      off();
      if (timer) clearTimeout(timer);
    };
  }, []);
  return shown ? <div className="busy-pill">Tovel is busy — retrying…</div> : null;
}
