// Which optional sections of the invoice editor stay open.

import { useStore } from "zustand";
import { createPersistedStore, defined, flagOr, pageStorage, type StateStorage } from "./persisted";

export type InvoiceFormState = {
  annotationsExpanded: boolean;
  additionalSubjectsExpanded: boolean;
  setAnnotationsExpanded: (value: boolean) => void;
  toggleAnnotations: () => void;
  setAdditionalSubjectsExpanded: (value: boolean) => void;
  toggleAdditionalSubjects: () => void;
};

const NAME = "invoiceFormStore";

export function createInvoiceFormStore(storage: StateStorage | undefined) {
  return createPersistedStore<InvoiceFormState>(
    {
      name: "invoice-form-prefs",
      storage,
      persisted: ({ annotationsExpanded, additionalSubjectsExpanded }) => ({ annotationsExpanded, additionalSubjectsExpanded }),
      check: (stored) =>
        defined({
          annotationsExpanded: flagOr(stored, "annotationsExpanded", false, NAME),
          additionalSubjectsExpanded: flagOr(stored, "additionalSubjectsExpanded", false, NAME),
        }),
      readFailed: (error) => console.error(`${NAME}: nie udało się odczytać preferencji:`, error),
    },
    (set) => ({
      annotationsExpanded: false,
      additionalSubjectsExpanded: false,
      setAnnotationsExpanded: (annotationsExpanded) => set({ annotationsExpanded }),
      toggleAnnotations: () => set((state) => ({ annotationsExpanded: !state.annotationsExpanded })),
      setAdditionalSubjectsExpanded: (additionalSubjectsExpanded) => set({ additionalSubjectsExpanded }),
      toggleAdditionalSubjects: () => set((state) => ({ additionalSubjectsExpanded: !state.additionalSubjectsExpanded })),
    }),
  );
}

export const invoiceFormStore = createInvoiceFormStore(pageStorage());
export const useInvoiceForm = <T>(select: (state: InvoiceFormState) => T) => useStore(invoiceFormStore, select);
