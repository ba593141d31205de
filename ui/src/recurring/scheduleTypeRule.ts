// Which invoice types a recurring schedule can generate, and the texts that explain a schedule
// that cannot. The detail screen's "Utwórz cykliczną" and the schedules page share it.

import { INVOICE_TYPE_LABELS } from "../shared/vocabulary";

const EDITOR_TYPES = ["VAT", "VAT_CORRECTING", "ADVANCE", "ADVANCE_CORRECTING", "SETTLEMENT", "SETTLEMENT_CORRECTING", "MARGIN"];
const LINKED_TYPES = ["VAT_CORRECTING", "ADVANCE_CORRECTING", "SETTLEMENT", "SETTLEMENT_CORRECTING"];

export const invoiceTypeLabel = (type: string) => INVOICE_TYPE_LABELS[type as keyof typeof INVOICE_TYPE_LABELS] ?? type;

// The reason a schedule of this type generates nothing, or null when it can.
export function scheduleTypeProblem(type: string): string | null {
  const label = invoiceTypeLabel(type);
  if (!EDITOR_TYPES.includes(type)) return `Faktury typu "${label}" nie da się wystawić w aplikacji (ten typ przychodzi wyłącznie z KSeF).`;
  if (!LINKED_TYPES.includes(type)) return null;
  const link =
    type === "SETTLEMENT" ? "Faktura rozliczeniowa musi wskazać rozliczane faktury zaliczkowe" : "Korekta musi wskazać fakturę korygowaną";
  return `Ten harmonogram ma typ "${label}". ${link}, a harmonogram nie przechowuje powiązań z konkretnymi dokumentami.`;
}

const ADVICE = "Usuń go i utwórz nowy na podstawie faktury VAT, zaliczkowej albo z procedurą marży.";

export function scheduleStatusFollowUp(status: string): string {
  if (status === "active") return `Przy najbliższym terminie aplikacja wstrzyma harmonogram. ${ADVICE}`;
  if (status === "paused") return `Aplikacja nie wznowi tego harmonogramu. ${ADVICE}`;
  return ADVICE;
}
