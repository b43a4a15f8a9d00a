// The company server's chip list, loaded once for the Chips sub-sections
// and again after every change; each load also refreshes the shell's module
// catalogue.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { syncCatalogue } from "../../../../sdk/catalogue";
import { useAdminData } from "../../data";
import { asChipEntries, type ChipEntry } from "./rules";

export interface ChipList {
  chips: ChipEntry[];
  loaded: boolean;
  error: string | null;
  reload(): Promise<void>;
}
const ChipListContext = createContext<ChipList>({ chips: [], loaded: false, error: null, async reload() {} });
export const useChipList = () => useContext(ChipListContext);

export function ChipListProvider(props: { children: ReactNode }) {
  const { api } = useAdminData();
  const [state, setState] = useState<Omit<ChipList, "reload">>({ chips: [], loaded: false, error: null });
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
    void syncCatalogue();
  }, [api]);
  useEffect(() => {
    live.current = true;
    void reload();
    return () => {
      live.current = false;
    };
  }, [reload]);
  const value = useMemo(() => ({ ...state, reload }), [state, reload]);
  return <ChipListContext.Provider value={value}>{props.children}</ChipListContext.Provider>;
}
