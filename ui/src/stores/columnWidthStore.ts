// Widths of the invoice lines table's columns, in pixels.

import { useStore } from "zustand";
import { createPersistedStore, isObject, pageStorage, type StateStorage, type Stored } from "./persisted";

export const DEFAULT_COLUMN_WIDTHS = {
  lp: 48,
  name: 300,
  unit: 48,
  qty: 56,
  unitPrice: 128,
  discount: 64,
  net: 128,
  vat: 100,
  vatAmount: 128,
  gross: 128,
} as const;

export type Column = keyof typeof DEFAULT_COLUMN_WIDTHS;
export type ColumnWidths = Record<Column, number>;
export const MIN_COLUMN_WIDTH = 40;
const COLUMNS = Object.keys(DEFAULT_COLUMN_WIDTHS) as Column[];
const NAME = "columnWidthStore";

export type ColumnWidthState = {
  widths: ColumnWidths;
  isCustomized: boolean;
  setWidth: (column: Column, width: number) => void;
  resetWidths: () => void;
};

const differsFromDefaults = (widths: ColumnWidths) => COLUMNS.some((column) => widths[column] !== DEFAULT_COLUMN_WIDTHS[column]);

export function tableWidth(widths: ColumnWidths, showsDiscount: boolean): number {
  return COLUMNS.reduce((sum, column) => (column === "discount" && !showsDiscount ? sum : sum + widths[column]), 0);
}

function check(stored: Stored): Partial<ColumnWidthState> {
  if (!isObject(stored.widths)) {
    console.warn(`${NAME}: brak poprawnych szerokości kolumn, przyjęto domyślne`);
    return { widths: { ...DEFAULT_COLUMN_WIDTHS }, isCustomized: false };
  }
  const saved = stored.widths;
  const widths = { ...DEFAULT_COLUMN_WIDTHS } as ColumnWidths;
  for (const column of COLUMNS) {
    const width = saved[column];
    if (width === undefined) continue;
    if (typeof width === "number" && Number.isFinite(width) && width >= MIN_COLUMN_WIDTH) widths[column] = width;
    else console.warn(`${NAME}: niepoprawna szerokość kolumny ${column}, przyjęto domyślną`);
  }
  return { widths, isCustomized: differsFromDefaults(widths) };
}

// Version 0 had a VAT column of 48 px, too narrow for its choice.
function migrate(stored: Stored, fromVersion: number): Stored {
  if (fromVersion === 0) {
    if (!isObject(stored.widths)) {
      console.warn(`${NAME}: zapisany stan bez szerokości kolumn, bez migracji`);
      return stored;
    }
    if (stored.widths.vat === 48) return { ...stored, widths: { ...stored.widths, vat: DEFAULT_COLUMN_WIDTHS.vat } };
  }
  return stored;
}

export function createColumnWidthStore(storage: StateStorage | undefined) {
  return createPersistedStore<ColumnWidthState>(
    {
      name: "invoice-column-widths",
      version: 1,
      storage,
      persisted: ({ widths, isCustomized }) => ({ widths, isCustomized }),
      check,
      migrate,
      readFailed: (error) => console.error(`${NAME}: nie udało się odczytać szerokości kolumn:`, error),
    },
    (set) => ({
      widths: { ...DEFAULT_COLUMN_WIDTHS },
      isCustomized: false,
      setWidth: (column, width) =>
        set((state) => ({ widths: { ...state.widths, [column]: Math.max(width, MIN_COLUMN_WIDTH) }, isCustomized: true })),
      resetWidths: () => set({ widths: { ...DEFAULT_COLUMN_WIDTHS }, isCustomized: false }),
    }),
  );
}

export const columnWidthStore = createColumnWidthStore(pageStorage());
export const useColumnWidths = <T>(select: (state: ColumnWidthState) => T) => useStore(columnWidthStore, select);
