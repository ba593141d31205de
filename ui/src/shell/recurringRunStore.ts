// The last recurring-invoice run of each company in this run of the program: its report or
// its error, and whether the failures dialog is open.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";

export type FailedSchedule = { recurring_id: number; recurring_name?: string | null; error?: string | null };
export type GeneratedInvoice = {
  recurring_id: number;
  recurring_name?: string | null;
  invoice_id: number;
  invoice_number?: string | null;
  warnings?: string[];
};
export type RecurringRunReport = { company_id: number; generated: GeneratedInvoice[]; failed: FailedSchedule[] };
export type RecurringRunError = { company_id: number; message: string; details: string };

export type RecurringRunState = {
  lastRunByCompany: Record<number, { report: RecurringRunReport; receivedAt: string }>;
  lastErrorByCompany: Record<number, { error: RecurringRunError; receivedAt: string }>;
  open: boolean;
  dialogCompanyId: number | null;
  recordRun: (report: RecurringRunReport) => void;
  recordRunError: (error: RecurringRunError) => void;
  forgetSchedule: (companyId: number, scheduleId: number) => boolean;
  openDialog: (companyId: number) => void;
  closeDialog: () => void;
  reset: () => void;
};

export function createRecurringRunStore(now: () => Date = () => new Date()) {
  return createStore<RecurringRunState>()((set, get) => ({
    lastRunByCompany: {},
    lastErrorByCompany: {},
    open: false,
    dialogCompanyId: null,
    recordRun: (report) =>
      set((state) => {
        const lastErrorByCompany = { ...state.lastErrorByCompany };
        delete lastErrorByCompany[report.company_id];
        return {
          lastErrorByCompany,
          lastRunByCompany: { ...state.lastRunByCompany, [report.company_id]: { report, receivedAt: now().toISOString() } },
        };
      }),
    recordRunError: (error) =>
      set((state) => ({
        lastErrorByCompany: { ...state.lastErrorByCompany, [error.company_id]: { error, receivedAt: now().toISOString() } },
      })),
    forgetSchedule: (companyId, scheduleId) => {
      const run = get().lastRunByCompany[companyId];
      if (!run) return false;
      const failed = run.report.failed.filter((schedule) => schedule.recurring_id !== scheduleId);
      if (failed.length === run.report.failed.length) return false;
      set((state) => ({
        lastRunByCompany: { ...state.lastRunByCompany, [companyId]: { ...run, report: { ...run.report, failed } } },
      }));
      return true;
    },
    openDialog: (dialogCompanyId) => set({ open: true, dialogCompanyId }),
    closeDialog: () => set({ open: false }),
    reset: () => set({ lastRunByCompany: {}, lastErrorByCompany: {}, open: false, dialogCompanyId: null }),
  }));
}

export const recurringRunStore = createRecurringRunStore();
export const useRecurringRuns = <T>(select: (state: RecurringRunState) => T) => useStore(recurringRunStore, select);
