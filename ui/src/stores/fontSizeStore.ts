// The page's font scale in per cent, applied as the root element's font size so that the
// whole page zooms.

import { useStore } from "zustand";
import { createPersistedStore, pageStorage, type StateStorage } from "./persisted";

export const FONT_SCALE = { default: 100, step: 10, min: 80, max: 150 } as const;

export type FontSizeState = {
  scale: number;
  increase: () => void;
  decrease: () => void;
  reset: () => void;
};

const applyToPage = (scale: number) => {
  if (typeof document !== "undefined") document.documentElement.style.fontSize = `${scale}%`;
};

export function checkedScale(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) {
    console.warn("fontSizeStore: niepoprawna skala czcionki, przyjęto 100:", value);
    return FONT_SCALE.default;
  }
  if (value < FONT_SCALE.min || value > FONT_SCALE.max) {
    const clamped = Math.min(FONT_SCALE.max, Math.max(FONT_SCALE.min, value));
    console.warn(`fontSizeStore: skala ${value} poza zakresem, przyjęto ${clamped}`);
    return clamped;
  }
  return value;
}

export function createFontSizeStore(storage: StateStorage | undefined, apply: (scale: number) => void = applyToPage) {
  return createPersistedStore<FontSizeState>(
    {
      name: "invoices-font-size",
      storage,
      persisted: ({ scale }) => ({ scale }),
      check: (stored) => ("scale" in stored ? { scale: checkedScale(stored.scale) } : {}),
      readFailed: (error) => console.error("fontSizeStore: nie udało się odczytać skali czcionki z localStorage:", error),
      loaded: ({ scale }) => apply(scale),
    },
    (set, get) => {
      const change = (scale: number) => {
        apply(scale);
        set({ scale });
      };
      return {
        scale: FONT_SCALE.default,
        increase: () => change(Math.min(FONT_SCALE.max, get().scale + FONT_SCALE.step)),
        decrease: () => change(Math.max(FONT_SCALE.min, get().scale - FONT_SCALE.step)),
        reset: () => change(FONT_SCALE.default),
      };
    },
  );
}

export const fontSizeStore = createFontSizeStore(pageStorage());
export const useFontSize = <T>(select: (state: FontSizeState) => T) => useStore(fontSizeStore, select);
