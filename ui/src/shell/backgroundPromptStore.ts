// The one-time question whether background work should go on after the window closes: the
// new invoices counted since start, whether the back-end was asked, the prompt on screen and
// the environment epoch that tells answers given across a switch apart.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { commands } from "../shared/commands";

export type PromptStatus = { show: boolean; repeat: boolean };

export type BackgroundPromptState = {
  sessionNewInvoices: number;
  checked: boolean;
  prompt: { repeat: boolean } | null;
  epoch: number;
  addNewInvoices: (n: number) => void;
  noteSuccessfulSync: () => Promise<void>;
  close: () => void;
  resetForEnvironment: () => void;
};

export function createBackgroundPromptStore(askStatus: () => Promise<PromptStatus>) {
  return createStore<BackgroundPromptState>()((set, get) => ({
    sessionNewInvoices: 0,
    checked: false,
    prompt: null,
    epoch: 0,
    addNewInvoices: (n) => set((state) => ({ sessionNewInvoices: state.sessionNewInvoices + (n > 0 ? n : 0) })),
    noteSuccessfulSync: async () => {
      if (get().checked) return;
      set({ checked: true });
      const epoch = get().epoch;
      try {
        const status = await askStatus();
        if (status.show && get().epoch === epoch) set({ prompt: { repeat: status.repeat } });
      } catch (error) {
        set({ checked: false });
        console.error("Failed to read the background prompt status:", error);
      }
    },
    close: () => set({ prompt: null }),
    resetForEnvironment: () => set((state) => ({ prompt: null, epoch: state.epoch + 1 })),
  }));
}

export const backgroundPromptStore = createBackgroundPromptStore(
  () => commands.backgroundPromptStatus() as Promise<PromptStatus>,
);
export const useBackgroundPrompt = <T>(select: (state: BackgroundPromptState) => T) =>
  useStore(backgroundPromptStore, select);
