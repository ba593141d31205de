// Unsaved changes in the editor hold a navigation until the user confirms it.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";

export type NavigationGuardState = {
  isDirty: boolean;
  pendingNavigation: (() => void) | null;
  setDirty: (dirty: boolean) => void;
  guardedNavigate: (navigate: () => void) => void;
  confirmNavigation: () => void;
  cancelNavigation: () => void;
};

export function createNavigationGuard() {
  return createStore<NavigationGuardState>()((set, get) => ({
    isDirty: false,
    pendingNavigation: null,
    setDirty: (isDirty) => set({ isDirty }),
    guardedNavigate: (navigate) => {
      if (get().isDirty) set({ pendingNavigation: navigate });
      else navigate();
    },
    confirmNavigation: () => {
      const pending = get().pendingNavigation;
      if (!pending) return;
      set({ isDirty: false, pendingNavigation: null });
      pending();
    },
    cancelNavigation: () => set({ pendingNavigation: null }),
  }));
}

export const navigationGuard = createNavigationGuard();
export const useNavigationGuard = <T>(select: (state: NavigationGuardState) => T) => useStore(navigationGuard, select);
