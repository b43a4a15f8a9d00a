// Not built yet: the bell opens nothing until the panel lands.
export function NotificationPanel(_: { onClose: () => void }) {
  return null;
}
