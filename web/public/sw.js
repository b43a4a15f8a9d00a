// The browser version's push worker: it shows the cloud's push alerts and
// opens the interface on an alert's target. It has no fetch handler, so
// nothing is cached: no stale build is served and no company data stays on
// the device. The desktop program carries this file but never registers it.
const productName = new URL(self.location.href).searchParams.get("name") || "Tovel";

self.addEventListener("install", () => {
  self.skipWaiting();
});

self.addEventListener("activate", (event) => {
  event.waitUntil(self.clients.claim());
});

const text = (v) => (typeof v === "string" && v.length > 0 ? v : null);

self.addEventListener("push", (event) => {
  // The message is {id, title, chip, target}; the alert's body text is never
  // part of it. An unreadable or absent message counts as empty.
  let message = {};
  try {
    const parsed = event.data ? event.data.json() : {};
    if (parsed && typeof parsed === "object") message = parsed;
  } catch {
    message = {};
  }
  const options = {
    body: text(message.title) || "You have something new",
    icon: "/icons/icon-192.png",
    badge: "/icons/badge-96.png",
    data: { target: message.target === undefined ? null : message.target },
  };
  // Alerts with the same id replace each other; alerts without one stack.
  if (message.id !== undefined && message.id !== null) options.tag = `tovel-${message.id}`;
  event.waitUntil(self.registration.showNotification(text(message.chip) || productName, options));
});

self.addEventListener("notificationclick", (event) => {
  event.notification.close();
  const target = event.notification.data ? event.notification.data.target : null;
  event.waitUntil(
    (async () => {
      const open = await self.clients.matchAll({ type: "window", includeUncontrolled: true });
      const own = open.find((c) => new URL(c.url).origin === self.location.origin);
      if (own) {
        // Focusing may be refused; the target still goes to the page.
        await own.focus().catch(() => {});
        // The page opens the target itself.
        if (target !== null && target !== undefined) own.postMessage({ type: "tovel-open-target", target });
        return;
      }
      const hash = target !== null && target !== undefined ? `#open=${encodeURIComponent(JSON.stringify(target))}` : "";
      await self.clients.openWindow(`/${hash}`);
    })(),
  );
});
