// The KSeF environments as the shell and the settings show them.

import { pageSettings } from "../shared/settings";

export type Environment = "test" | "demo" | "production";

export const ENVIRONMENTS: Record<Environment, { label: string; dot: string }> = {
  test: { label: "Test", dot: "bg-blue-500" },
  demo: { label: "Demo", dot: "bg-amber-500" },
  production: { label: "Produkcja", dot: "bg-green-500" },
};

export function isEnvironment(value: unknown): value is Environment {
  return value === "test" || value === "demo" || value === "production";
}

export function portalAddress(environment: Environment): string {
  return pageSettings()?.ksefPortal[environment] ?? "";
}

// The address as the badge shows it: without its scheme and final slash.
export function shownAddress(url: string): string {
  return url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "").replace(/\/$/, "");
}
