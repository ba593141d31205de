// The settings screen's ten tabs in display order, and the shell's request to open one.

export const SETTINGS_TABS = [
  { id: "companies", label: "Firmy" },
  { id: "invoices", label: "Faktury" },
  { id: "ksef", label: "KSeF" },
  { id: "email", label: "Email" },
  { id: "appearance", label: "Wygląd" },
  { id: "attachments", label: "Załączniki" },
  { id: "integrations", label: "Integracje" },
  { id: "cli", label: "CLI" },
  { id: "export", label: "Import / Eksport" },
  { id: "privacy", label: "Prywatność" },
] as const;

export type SettingsTabId = (typeof SETTINGS_TABS)[number]["id"];

export function isSettingsTab(value: unknown): value is SettingsTabId {
  return SETTINGS_TABS.some((tab) => tab.id === value);
}

// The tab an initial request selects, or null (with the console warning) for an unknown one.
export function requestedTab(initialTab: string): SettingsTabId | null {
  if (isSettingsTab(initialTab)) return initialTab;
  console.warn(
    `SettingsPage: invalid initialTab "${initialTab}"; expected one of: ${SETTINGS_TABS.map((tab) => tab.id).join(", ")}`,
  );
  return null;
}
