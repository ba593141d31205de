// How the invoice list is shown: grouping, direction, filters and the months collapsed per
// company and KSeF environment.

import { useStore } from "zustand";
import { createPersistedStore, defined, flagOr, isObject, pageStorage, type StateStorage, type Stored } from "./persisted";

export type DirectionFilter = "issued" | "received" | "all";

export type InvoiceDisplayState = {
  groupByMonth: boolean;
  direction: DirectionFilter;
  statusFilter: string[] | null;
  onlyUnpaid: boolean;
  onlyOutsideKsef: boolean;
  onlyWhitelistAlerts: boolean;
  collapsedMonthsByCompany: Record<string, string[]>;
  setGroupByMonth: (value: boolean) => void;
  setDirection: (value: DirectionFilter) => void;
  setStatusFilter: (value: string[] | null) => void;
  setOnlyUnpaid: (value: boolean) => void;
  setOnlyOutsideKsef: (value: boolean) => void;
  setOnlyWhitelistAlerts: (value: boolean) => void;
  showWhitelistAlerts: () => void;
  toggleCollapsedMonth: (companyKey: string, monthKey: string) => void;
  clearCollapsedMonths: (companyKey: string) => void;
};

const NAME = "invoiceDisplayStore";

// NIP, KSeF environment and company id; none while any of them is missing.
export function companyDisplayKey(
  nip: string | null | undefined,
  environment: string | null | undefined,
  companyId: number | null | undefined,
): string | undefined {
  if (!nip || !environment || companyId === null || companyId === undefined) return undefined;
  return `${nip}:${environment}:${companyId}`;
}

function checkCollapsed(value: unknown): Record<string, string[]> {
  const valid =
    isObject(value) &&
    Object.values(value).every((months) => Array.isArray(months) && months.every((month) => typeof month === "string"));
  if (valid) return value as Record<string, string[]>;
  console.warn(`${NAME}: niepoprawne collapsedMonthsByCompany, przyjęto puste`);
  return {};
}

function check(stored: Stored): Partial<InvoiceDisplayState> {
  let direction: DirectionFilter | undefined;
  if ("direction" in stored) {
    direction = ["issued", "received", "all"].includes(stored.direction as string) ? (stored.direction as DirectionFilter) : "all";
    if (direction !== stored.direction) console.warn(`${NAME}: niepoprawny kierunek, przyjęto "all"`);
  }
  return defined({
    groupByMonth: flagOr(stored, "groupByMonth", true, NAME),
    direction,
    onlyUnpaid: flagOr(stored, "onlyUnpaid", false, NAME),
    onlyOutsideKsef: flagOr(stored, "onlyOutsideKsef", false, NAME),
    collapsedMonthsByCompany: "collapsedMonthsByCompany" in stored ? checkCollapsed(stored.collapsedMonthsByCompany) : undefined,
  });
}

export function createInvoiceDisplayStore(storage: StateStorage | undefined) {
  return createPersistedStore<InvoiceDisplayState>(
    {
      name: "invoices-display",
      storage,
      persisted: ({ groupByMonth, direction, onlyUnpaid, onlyOutsideKsef, collapsedMonthsByCompany }) => ({
        groupByMonth,
        direction,
        onlyUnpaid,
        onlyOutsideKsef,
        collapsedMonthsByCompany,
      }),
      check,
      readFailed: (error) => console.error(`${NAME}: nie udało się odczytać preferencji:`, error),
    },
    (set) => ({
      groupByMonth: true,
      direction: "all",
      statusFilter: null,
      onlyUnpaid: false,
      onlyOutsideKsef: false,
      onlyWhitelistAlerts: false,
      collapsedMonthsByCompany: {},
      setGroupByMonth: (groupByMonth) => set({ groupByMonth }),
      setDirection: (direction) => set({ direction }),
      setStatusFilter: (statusFilter) => set({ statusFilter: statusFilter && statusFilter.length > 0 ? statusFilter : null }),
      setOnlyUnpaid: (onlyUnpaid) => set({ onlyUnpaid }),
      setOnlyOutsideKsef: (onlyOutsideKsef) => set({ onlyOutsideKsef }),
      setOnlyWhitelistAlerts: (onlyWhitelistAlerts) => set({ onlyWhitelistAlerts }),
      showWhitelistAlerts: () =>
        set({ direction: "received", statusFilter: null, onlyOutsideKsef: false, onlyWhitelistAlerts: true }),
      toggleCollapsedMonth: (companyKey, monthKey) =>
        set((state) => {
          const months = state.collapsedMonthsByCompany[companyKey] ?? [];
          const next = months.includes(monthKey) ? months.filter((month) => month !== monthKey) : [...months, monthKey];
          return { collapsedMonthsByCompany: { ...state.collapsedMonthsByCompany, [companyKey]: next } };
        }),
      clearCollapsedMonths: (companyKey) =>
        set((state) => {
          if (!(companyKey in state.collapsedMonthsByCompany)) return state;
          const { [companyKey]: _dropped, ...rest } = state.collapsedMonthsByCompany;
          return { collapsedMonthsByCompany: rest };
        }),
    }),
  );
}

export const invoiceDisplayStore = createInvoiceDisplayStore(pageStorage());
export const useInvoiceDisplay = <T>(select: (state: InvoiceDisplayState) => T) => useStore(invoiceDisplayStore, select);
