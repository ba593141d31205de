// Texts and rules of the profile routing panel: the counted phrases, the toasts of an
// assignment and a cleanup, the duplicate preview and which companies a NIP offers.

import { pluralPl, syncFailureDetails, type SyncFailure } from "../../shared/texts";

export type CompanyRef = { id: number; company_name: string | null; nip: string | null; is_active?: boolean | null };

export type PendingGroup = { nip: string; party_name: string; count: number; has_issued: boolean; has_received: boolean };
export type Route = { id: number; nip: string; party_name: string; company_id: number; company_name: string };
export type DuplicatePreview = {
  duplicate_sets: number;
  resolved_sets: number;
  unresolved_sets: number;
  removable_duplicates: number;
  unmapped_names: { party_name: string; count: number }[];
};
export type CleanupResult = { removed_duplicates: number; collapsed_sets: number; unresolved_sets: number };

export const invoicesWord = (n: number) => pluralPl(n, "fakturę", "faktury", "faktur");
export const duplicatesWord = (n: number) => pluralPl(n, "duplikat", "duplikaty", "duplikatów");
export const setsWord = (n: number) => (n === 1 ? "zestawie" : "zestawach");

export function documentsInQueue(n: number): string {
  return `${n} ${pluralPl(n, "dokument został", "dokumenty zostały", "dokumentów zostało")} w kolejce`;
}

export function assignedWithFailuresText(stored: number, failed: number): string {
  return `Przypisano ${stored} ${invoicesWord(stored)}. ${documentsInQueue(failed)}.`;
}

export function assignedText(stored: number): string {
  return `Przypisano ${stored} ${invoicesWord(stored)} do profilu`;
}

export function lastAssignmentSummary(failures: SyncFailure[]): string {
  return `Przy ostatnim przypisaniu ${documentsInQueue(failures.length)}: ${syncFailureDetails(failures)}.`;
}

export function groupLine(group: PendingGroup): string {
  return (
    `NIP ${group.nip} · ${group.count} faktur` +
    (group.has_issued ? " · wystawione" : "") +
    (group.has_received ? " · otrzymane" : "")
  );
}

export const groupIdentity = (group: { nip: string; party_name: string }) => `${group.nip}\u0000${group.party_name}`;

export function activeCompanies<C extends CompanyRef>(companies: C[]): C[] {
  return companies.filter((company) => company.is_active !== false);
}

// The active companies with this NIP (trimmed); none for a blank NIP.
export function companiesWithNip<C extends CompanyRef>(companies: C[], nip: string): C[] {
  const wanted = nip.trim();
  if (wanted === "") return [];
  return activeCompanies(companies).filter((company) => (company.nip ?? "").trim() === wanted);
}

export function hasSharedNip(companies: CompanyRef[]): boolean {
  const seen = new Set<string>();
  for (const company of activeCompanies(companies)) {
    const nip = (company.nip ?? "").trim();
    if (nip === "") continue;
    if (seen.has(nip)) return true;
    seen.add(nip);
  }
  return false;
}

// The route's profile choices: the companies of its NIP, or else its stored company alone.
export function routeOptions(companies: CompanyRef[], route: Route): { value: string; label: string }[] {
  const matching = companiesWithNip(companies, route.nip);
  if (matching.length === 0) return [{ value: String(route.company_id), label: route.company_name }];
  return matching.map((company) => ({ value: String(company.id), label: company.company_name ?? "" }));
}

export function previewText(preview: DuplicatePreview): string[] {
  if (preview.duplicate_sets === 0) return ["Nie znaleziono duplikatów do posprzątania."];
  let line = `Zestawów duplikatów: ${preview.duplicate_sets} — do posprzątania: ${preview.resolved_sets}`;
  if (preview.unresolved_sets > 0) line += `, do przypisania nazwy: ${preview.unresolved_sets}`;
  const lines = [line];
  if (preview.unmapped_names.length > 0)
    lines.push(
      `Najpierw przypisz nazwy: ${preview.unmapped_names.map((name) => `${name.party_name} (${name.count})`).join(", ")}`,
    );
  return lines;
}

export function cleanupConfirmText(preview: DuplicatePreview): string {
  return (
    `Zostanie usuniętych ${preview.removable_duplicates} ${duplicatesWord(preview.removable_duplicates)} w ` +
    `${preview.resolved_sets} ${setsWord(preview.resolved_sets)}. Operacja jest nieodwracalna — w każdym zestawie ` +
    "zostaje jedna kopia w profilu zgodnym z regułą."
  );
}

export function cleanupDoneText(result: CleanupResult): string {
  let text =
    `Usunięto ${result.removed_duplicates} ${duplicatesWord(result.removed_duplicates)} w ` +
    `${result.collapsed_sets} ${setsWord(result.collapsed_sets)}`;
  if (result.unresolved_sets > 0) text += `; ${result.unresolved_sets} pominięto (nieprzypisana nazwa)`;
  return text;
}
