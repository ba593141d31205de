// The page's count of running KSeF operations: its own and the counted background cycles of
// the active company. The page is busy with KSeF while activeOps is above 0.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";

export type KsefState = {
  activeOps: number;
  backgroundCycles: Record<number, number>;
  ksefOutage: boolean;
  start: () => void;
  done: () => void;
  startBackgroundCycle: (companyId: number) => void;
  endBackgroundCycle: (companyId: number) => boolean;
  dropBackgroundCycles: () => void;
  resetActiveOps: (reason: string) => void;
  setKsefOutage: (outage: boolean) => void;
};

export function createKsefStore() {
  return createStore<KsefState>()((set, get) => ({
    activeOps: 0,
    backgroundCycles: {},
    ksefOutage: false,
    start: () => set((state) => ({ activeOps: state.activeOps + 1 })),
    done: () => {
      if (get().activeOps === 0)
        console.warn("ksefStore.done() called while activeOps is already 0 — possible counter mismatch");
      set((state) => ({ activeOps: Math.max(0, state.activeOps - 1) }));
    },
    startBackgroundCycle: (companyId) =>
      set((state) => ({
        activeOps: state.activeOps + 1,
        backgroundCycles: { ...state.backgroundCycles, [companyId]: (state.backgroundCycles[companyId] ?? 0) + 1 },
      })),
    endBackgroundCycle: (companyId) => {
      const counted = get().backgroundCycles[companyId] ?? 0;
      if (counted === 0) return false;
      set((state) => {
        const backgroundCycles = { ...state.backgroundCycles };
        if (counted === 1) delete backgroundCycles[companyId];
        else backgroundCycles[companyId] = counted - 1;
        return { activeOps: Math.max(0, state.activeOps - 1), backgroundCycles };
      });
      return true;
    },
    dropBackgroundCycles: () =>
      set((state) => {
        const counted = Object.values(state.backgroundCycles).reduce((sum, n) => sum + n, 0);
        return { activeOps: Math.max(0, state.activeOps - counted), backgroundCycles: {} };
      }),
    resetActiveOps: (reason) => {
      const { activeOps, backgroundCycles } = get();
      if (activeOps === 0 && Object.keys(backgroundCycles).length === 0) return;
      console.warn(`ksefStore: zerowanie licznika operacji KSeF (było ${activeOps}): ${reason}`);
      set({ activeOps: 0, backgroundCycles: {} });
    },
    setKsefOutage: (ksefOutage) => set({ ksefOutage }),
  }));
}

export const ksefStore = createKsefStore();
export const useKsef = <T>(select: (state: KsefState) => T) => useStore(ksefStore, select);
export const useKsefBusy = () => useStore(ksefStore, (state) => state.activeOps > 0);
