// The detail screen's simple actions with their refreshes and toasts.

import type { QueryClient } from "@tanstack/react-query";
import { commands } from "../../../shared/commands";
import { formatError } from "../../../shared/ipc";
import { notify } from "../../../shared/notify";
import { invalidateInvoice } from "../../../shared/queryClient";
import { openDialog } from "../../../shared/shellServices";
import { ATTACHMENT_EXTENSIONS } from "./model";

// Runs a change; on failure the console and the error toast "{context}: {error}".
export async function attempt(context: string, work: () => Promise<unknown>): Promise<boolean> {
  try {
    await work();
    return true;
  } catch (error) {
    console.error(`${context}:`, error);
    notify.error(`${context}: ${formatError(error)}`);
    return false;
  }
}

export async function deleteInvoice(client: QueryClient, id: number): Promise<boolean> {
  const done = await attempt("Błąd usuwania faktury", () => commands.deleteInvoice(id));
  if (done) {
    await invalidateInvoice(client);
    notify.success("Faktura została usunięta");
  }
  return done;
}

export async function fetchNbpRate(client: QueryClient, id: number, currencyCode: string, date: string): Promise<void> {
  if (await attempt("Nie udało się pobrać kursu NBP", () => commands.updateInvoiceNbpRate(id, currencyCode, date))) {
    await invalidateInvoice(client, id);
    notify.success("Kurs NBP pobrany");
  }
}

export async function attachFile(client: QueryClient, invoiceId: number): Promise<void> {
  const path = await openDialog({ filters: [{ name: "Dokumenty", extensions: ATTACHMENT_EXTENSIONS }] }).catch((error) => {
    notify.error(`Błąd załączania pliku: ${formatError(error)}`);
    return null;
  });
  if (!path) return;
  if (await attempt("Błąd załączania pliku", () => commands.attachFileToInvoice(invoiceId, path))) {
    await invalidateInvoice(client, invoiceId);
    notify.success("Plik załączony");
  }
}

export const openAttachment = (attachmentId: number) =>
  attempt("Nie udało się otworzyć załącznika", () => commands.openAttachment(attachmentId));

export async function removeAttachment(client: QueryClient, invoiceId: number, attachmentId: number): Promise<void> {
  if (await attempt("Błąd usuwania załącznika", () => commands.removeAttachment(attachmentId))) {
    await invalidateInvoice(client, invoiceId);
    notify.success("Załącznik usunięty");
  }
}
