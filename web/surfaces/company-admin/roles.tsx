// Roles & access: function roles, the access reference, the review of the
// move to the new roles, and AI assistants.
import { SectionHeader } from "./parts";

export function RolesSection() {
  return <SectionHeader eyebrow="Roles & access · Studio server" title="Function roles" />;
}
