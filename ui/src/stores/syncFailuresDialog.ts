// Whether the dialog of the last synchronisation's failures is open.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";

export type SyncFailuresDialogState = { open: boolean; openDialog: () => void; closeDialog: () => void };

export const syncFailuresDialog = createStore<SyncFailuresDialogState>()((set) => ({
  open: false,
  openDialog: () => set({ open: true }),
  closeDialog: () => set({ open: false }),
}));
export const useSyncFailuresDialog = <T>(select: (state: SyncFailuresDialogState) => T) => useStore(syncFailuresDialog, select);
