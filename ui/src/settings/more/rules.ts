// The rules of the e-mail, integrations and import/export settings, apart from their screens:
// the port check, the webhook test gate, the event-log size, the backup file name and the
// split of import warnings between toasts and the notification centre.

import { asciiText } from "../../shared/texts";

// The port text as a decimal integer from 1 to 65535, else none.
export function parsePort(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const port = Number.parseInt(trimmed, 10);
  return port >= 1 && port <= 65535 ? port : null;
}

export const PORT_ERROR = "Port musi być liczbą z zakresu 1-65535";

// A webhook address may be tried only when it is http(s), in any letter case, with more after
// the scheme.
export function webhookTestable(url: string): boolean {
  return /^https?:\/\/.+/i.test(url.trim());
}

// The trimmed text, or null for an empty field (which switches the setting off).
export function trimmedOrNull(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

function localDate(today: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${today.getFullYear()}-${pad(today.getMonth() + 1)}-${pad(today.getDate())}`;
}

// "fakton-", the company name made safe (Polish letters without their marks) ("backup" without one), the environment when known,
// today's local date and ".tgz".
export function backupFileName(companyName: string | null | undefined, environment: string | null | undefined, today: Date): string {
  const name = (companyName ?? "").trim() === "" ? "backup" : companyName!;
  const part = asciiText(name)
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  const env = environment ? `-${environment}` : "";
  return `fakton-${part}${env}-${localDate(today)}.tgz`;
}

export const WARNING_TOASTS = 5;
export const WARNINGS_KEPT = 40;

export type WarningSplit = { toasts: string[]; centreOnly: string[]; summary: string | null };

// The first five warnings become toasts, the 6th to the 40th only centre entries; beyond five,
// one summary toast tells where the rest went.
export function splitImportWarnings(warnings: string[]): WarningSplit {
  const toasts = warnings.slice(0, WARNING_TOASTS);
  const centreOnly = warnings.slice(WARNING_TOASTS, WARNINGS_KEPT);
  const dropped = Math.max(0, warnings.length - WARNINGS_KEPT);
  let summary: string | null = null;
  if (warnings.length > WARNING_TOASTS)
    summary =
      dropped > 0
        ? `Pozostałe ostrzeżenia importu (${centreOnly.length}) czekają w historii powiadomień, a kolejne (${dropped}) są tylko w logu aplikacji.`
        : `Pozostałe ostrzeżenia importu (${centreOnly.length}) czekają w historii powiadomień.`;
  return { toasts, centreOnly, summary };
}
