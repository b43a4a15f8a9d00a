// The company server's chip list, loaded once for the Chips sub-sections
// and again after every change; each load also refreshes the shell's module
// catalogue, and `catalogued` counts those refreshes so that what a card
// shows from the catalogue (its launcher class) is read again.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { syncCatalogue } from "../../../../sdk/catalogue";
import { useAdminData } from "../../data";
import { asChipEntries, type ChipEntry } from "./rules";

export interface ChipList {
  chips: ChipEntry[];
  loaded: boolean;
  error: string | null;
  catalogued: number;
  reload(): Promise<void>;
}
const ChipListContext = createContext<ChipList>({ chips: [], loaded: false, error: null, catalogued: 0, async reload() {} });
export const useChipList = () => useContext(ChipListContext);

export function ChipListProvider(props: { children: ReactNode }) {
  const { api } = useAdminData();
  const [state, setState] = useState<Omit<ChipList, "reload" | "catalogued">>({ chips: [], loaded: false, error: null });
  const [catalogued, setCatalogued] = useState(0);
  const run = useRef(0);
  const live = useRef(true);
  const reload = useCallback(async () => {
    const mine = ++run.current;
    try {
      const list = asChipEntries(await api.admin.plugins.list());
      if (live.current && mine === run.current) setState({ chips: list, loaded: true, error: null });
    } catch (e) {
      if (live.current && mine === run.current) setState((s) => ({ ...s, loaded: true, error: e instanceof Error ? e.message : String(e) }));
    }
    void syncCatalogue().then(() => live.current && setCatalogued((n) => n + 1));
  }, [api]);
  useEffect(() => {
    live.current = true;
    void reload();
    return () => {
      live.current = false;
    };
  }, [reload]);
  const value = useMemo(() => ({ ...state, catalogued, reload }), [state, catalogued, reload]);
  return <ChipListContext.Provider value={value}>{props.children}</ChipListContext.Provider>;
}
