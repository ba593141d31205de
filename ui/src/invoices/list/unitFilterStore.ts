// Whether the active company's unit (Podmiot3) filter is set aside for now. Kept in memory
// only and tied to one company id, so the filter applies again after a restart and for every
// other company.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";

export type UnitFilterState = { companyId: number | null; showAll: boolean };

export const unitFilterStore = createStore<UnitFilterState>()(() => ({ companyId: null, showAll: false }));
export const useUnitFilter = <T>(select: (state: UnitFilterState) => T) => useStore(unitFilterStore, select);

export const showAllUnitsFor = (state: UnitFilterState, companyId: number | undefined) =>
  companyId !== undefined && state.companyId === companyId && state.showAll;
