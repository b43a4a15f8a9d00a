// Company Admin's Chips pivot. On a company server: the registry, access,
// early access, deploy groups, sideloading and usage, all reading one chip
// list; in a cloud company the one list of the cloud's chips.
import { useState } from "react";
import { sessionStore } from "../../../../sdk/hand-off";
import { useAdminData, useAdminView } from "../../data";
import { CHIP_SEARCH_KEY } from "../system/ops";
import { AccessSection } from "./access";
import { ChipListProvider } from "./chip-list";
import { CloudChipsSection } from "./cloud";
import { DeployGroupsSection, EarlyAccessSection, SideloadingSection } from "./audiences";
import { RegistrySection } from "./registry";
import { UsageSection } from "./usage";
import "./chips.css";

export function ChipsSection() {
  const { mode } = useAdminData();
  if (mode === "cloud") return <CloudChipsSection />;
  return (
    <ChipListProvider>
      <ServerChips />
    </ChipListProvider>
  );
}

function ServerChips() {
  const { section } = useAdminView();
  switch (section) {
    case "access":
      return <AccessSection />;
    case "early":
      return <EarlyAccessSection />;
    case "deploy":
      return <DeployGroupsSection />;
    case "sideloading":
      return <SideloadingSection />;
    case "usage":
      return <UsageSection />;
    default:
      return <Registry />;
  }
}

// "Review in Chips" (System ops) leaves the chip's name to search for.
function Registry() {
  const [search] = useState(() => {
    const v = sessionStore.take(CHIP_SEARCH_KEY);
    return typeof v === "string" ? v : undefined;
  });
  return <RegistrySection initialSearch={search} />;
}

