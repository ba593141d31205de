// The colour theme: light, dark or following the system, applied as the class "dark" on the
// root element. The document's start script applies the stored theme before the first paint
// with the same decision (themeDecision.js); this store takes over once the page loads.

import { useStore } from "zustand";
import { createPersistedStore, pageStorage, type StateStorage } from "./persisted";
import { themeIsDark } from "./themeDecision";

export type Theme = "system" | "light" | "dark";
export const THEME_STORE_NAME = "invoices-theme";

export type ThemeState = {
  theme: Theme;
  setTheme: (theme: Theme) => void;
};

export type ThemeEnvironment = {
  systemPrefersDark: () => boolean;
  setDark: (dark: boolean) => void;
};

const DARK_QUERY = "(prefers-color-scheme: dark)";

const pageEnvironment: ThemeEnvironment = {
  systemPrefersDark: () => typeof matchMedia !== "undefined" && matchMedia(DARK_QUERY).matches,
  setDark: (dark) => {
    if (typeof document !== "undefined") document.documentElement.classList.toggle("dark", dark);
  },
};

function isTheme(value: unknown): value is Theme {
  return value === "system" || value === "light" || value === "dark";
}

export function applyTheme(theme: Theme, environment: ThemeEnvironment = pageEnvironment): void {
  // The stored entry's shape is what the shared decision reads.
  environment.setDark(themeIsDark(JSON.stringify({ state: { theme } }), environment.systemPrefersDark()));
}

export function createThemeStore(storage: StateStorage | undefined, environment: ThemeEnvironment = pageEnvironment) {
  return createPersistedStore<ThemeState>(
    {
      name: THEME_STORE_NAME,
      storage,
      persisted: ({ theme }) => ({ theme }),
      check: (stored) => (isTheme(stored.theme) ? { theme: stored.theme } : {}),
      loaded: ({ theme }) => applyTheme(theme, environment),
    },
    (set) => ({
      theme: "system",
      setTheme: (theme) => {
        applyTheme(theme, environment);
        set({ theme });
      },
    }),
  );
}

export const themeStore = createThemeStore(pageStorage());

// While the theme follows the system, a change of the system's preference applies at once.
if (typeof matchMedia !== "undefined")
  matchMedia(DARK_QUERY).addEventListener("change", () => {
    if (themeStore.getState().theme === "system") applyTheme("system");
  });

// The resolved look, for the toast area.
export function resolvedTheme(theme: Theme, environment: ThemeEnvironment = pageEnvironment): "light" | "dark" {
  return theme === "system" ? (environment.systemPrefersDark() ? "dark" : "light") : theme;
}

export const useTheme = <T>(select: (state: ThemeState) => T) => useStore(themeStore, select);
