// What the editor tells after a save, read from the save command's reply: the saved document's
// id and the warnings the save came with (a received invoice keeps its supplier's account as
// printed, with a warning, when it is no valid NRB or IBAN).

import { notify } from "../../shared/notify";

const savedId = (result: unknown): number | undefined => {
  const invoice = (result as { invoice?: { id?: unknown } } | null)?.invoice;
  return typeof invoice?.id === "number" ? invoice.id : undefined;
};

const savedWarnings = (result: unknown): string[] => {
  const warnings = (result as { warnings?: unknown } | null)?.warnings;
  return Array.isArray(warnings) ? warnings.filter((warning): warning is string => typeof warning === "string" && warning.trim() !== "") : [];
};

// The success toast, then one warning toast for each warning of the reply; the saved id.
export function announceSaved(result: unknown, success: string): number | undefined {
  notify.success(success);
  for (const warning of savedWarnings(result)) notify.warning(warning);
  return savedId(result);
}
