// The People section: the roster's directory, adding and inviting people.
import { SectionHeader } from "./parts";

export function PeopleSection() {
  return <SectionHeader eyebrow="People · Studio server" title="People" />;
}
