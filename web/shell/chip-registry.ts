// The chips the hub can show now: filled by chip loading, read by the rail,
// the header and the content pane.
import type { ComponentType } from "react";
import { cell } from "./cells";

export interface ChipEntry {
  id: string; // module id
  label: string; // tile label
  manifestLabel?: string;
  tab?: { label: string; order: number; pinOnly?: boolean };
  roleGated?: boolean;
  minCoreProtocol?: string | null;
  route?: string;
  View: ComponentType<{ route?: string }>;
  TabView?: ComponentType;
  WindowView?: ComponentType<Record<string, string>>;
  agentActions?: (api: {
    pluginId: string;
    register(action: string, handler: (args: unknown) => unknown): () => void;
    readState(reader: (key: string | null) => unknown): () => void;
  }) => void;
}

export const chipRegistry = cell<ChipEntry[]>([]);
export const enabledModules = cell<Set<string>>(new Set());

export const chipByLabel = (label: string) => chipRegistry.get().find((c) => c.label === label) ?? null;
export const chipById = (id: string) => chipRegistry.get().find((c) => c.id === id) ?? null;
export const isEnabled = (id: string) => enabledModules.get().has(id);
