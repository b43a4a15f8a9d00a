// Notifications: one switch per chip this person uses; off mutes its bell
// and badge.
import { useSyncExternalStore } from "react";
import { chipRegistry, enabledModules } from "../../sdk/chip-registry";
import { useCell } from "../../sdk/kit/use-store";
import { SetCard, SwitchRow } from "./cards";
import { isMuted, mutes, setMuted, subscribeMutes } from "../../sdk/notifications";

export function NotificationsPane() {
  const chips = useCell(chipRegistry);
  const enabled = useCell(enabledModules);
  // A text snapshot: the set itself may be a new object on every read.
  useSyncExternalStore(subscribeMutes, () => [...mutes()].sort().join("\n"));
  const shown = chips.filter((c) => !c.roleGated && enabled.has(c.id));
  return (
    <SetCard id="chipnotifications" title="Notifications">
      {shown.map((c) => {
        const muted = isMuted(c.id);
        return (
          <SwitchRow
            key={c.id}
            label={c.manifestLabel ?? c.label}
            hint={muted ? "Muted — no bell or badge" : "On"}
            selected={!muted}
            onChange={(on) => setMuted(c.id, !on)}
          />
        );
      })}
      <p className="set-caption">
        Muting a tool hides its notifications from the bell and badge on this machine. Cross-user notifications — like a task
        assigned to you — arrive while you're connected to your team server and queue for your next sign-in if you're away.
      </p>
    </SetCard>
  );
}
