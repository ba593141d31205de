// Which page the shell shows and what that page should open. The "to open" values are handed
// to the page and cleared by it once it has acted on them.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";

export const SIDEBAR_PAGES = [
  { id: "dashboard", label: "Pulpit" },
  { id: "invoices", label: "Faktury" },
  { id: "proformas", label: "Pro-formy" },
  { id: "contractors", label: "Kontrahenci" },
  { id: "products", label: "Produkty" },
  { id: "bank-accounts", label: "Konta bankowe" },
  { id: "recurring", label: "Cykliczne" },
] as const;

export type SidebarPageId = (typeof SIDEBAR_PAGES)[number]["id"];
export type PageId = SidebarPageId | "settings" | "invoice-create";

export type ShellState = {
  page: string;
  pendingEditId: number | null;
  pendingDetailId: number | null;
  pendingDraft: unknown | null;
  settingsTab: string | null;
  invoicesResetCounter: number;
  contractorsOpenForm: boolean;
  // Raised whenever "invoice-create" is entered, so that each visit draws a new instance.
  createInstance: number;
  show: (page: string) => void;
  restartInvoices: () => void;
  openInEditor: (invoiceId: number) => void;
  openInDetail: (invoiceId: number) => void;
  openDraft: (draft: unknown) => void;
  openSettings: (tab: string | null) => void;
  openContractorForm: () => void;
  consumeEdit: () => void;
  consumeDetail: () => void;
  consumeDraft: () => void;
  consumeSettingsTab: () => void;
  consumeContractorForm: () => void;
};

export function createShellStore() {
  return createStore<ShellState>()((set) => ({
    page: "dashboard",
    pendingEditId: null,
    pendingDetailId: null,
    pendingDraft: null,
    settingsTab: null,
    invoicesResetCounter: 0,
    contractorsOpenForm: false,
    createInstance: 0,
    show: (page) =>
      set((state) => ({ page, createInstance: page === "invoice-create" ? state.createInstance + 1 : state.createInstance })),
    restartInvoices: () => set((state) => ({ invoicesResetCounter: state.invoicesResetCounter + 1 })),
    openInEditor: (pendingEditId) => set({ pendingEditId, page: "invoices" }),
    openInDetail: (pendingDetailId) => set({ pendingDetailId, page: "invoices" }),
    openDraft: (pendingDraft) => set({ pendingDraft, page: "invoices" }),
    openSettings: (settingsTab) => set({ settingsTab, page: "settings" }),
    openContractorForm: () => set({ contractorsOpenForm: true, page: "contractors" }),
    consumeEdit: () => set({ pendingEditId: null }),
    consumeDetail: () => set({ pendingDetailId: null }),
    consumeDraft: () => set({ pendingDraft: null }),
    consumeSettingsTab: () => set({ settingsTab: null }),
    consumeContractorForm: () => set({ contractorsOpenForm: false }),
  }));
}

export const shellStore = createShellStore();
export const useShell = <T>(select: (state: ShellState) => T) => useStore(shellStore, select);

// The sidebar entry a page highlights.
export function highlightedPage(page: string): string {
  return page === "invoice-create" ? "invoices" : page;
}
