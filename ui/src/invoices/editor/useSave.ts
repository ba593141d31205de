// Saving the editor: validation and its summary, the duplicate-number check, the due-date
// reminder, the four save commands with their toasts (the reply's warnings among them) and
// refreshed keys.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useRef, useState } from "react";
import type { UseFormReturn } from "react-hook-form";
import { commands } from "../../shared/commands";
import { notify, notifyFailure } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { invalidateInvoice, invalidateProformas, refresh } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { missingBuyerNotice, type InvoiceFormValues } from "./formModel";
import { ACCOUNT_WITHOUT_ID_WARNING, buildPayload, type PayloadContext } from "./payload";
import { announceSaved } from "./saveReply";
import { errorSummary, invoiceFormSchema, subjectsHaveErrors } from "./schema";

type Json = Record<string, unknown>;

export type FoundDuplicate = {
  invoice: { direction: string; invoice_number: string; issue_date: string; contractor_name?: string | null; ksef_status: string };
  suggestedNext: string | null;
  payload: Json;
};

export type SaveState = "idle" | "checking" | "saving";

type Options = {
  form: UseFormReturn<InvoiceFormValues>;
  invoiceId: number | undefined;
  proforma: boolean;
  payloadContext: () => Omit<PayloadContext, "allowDuplicate">;
  openSubjects: () => void;
  onSaved: (id: number) => void;
};

export function useSave({ form, invoiceId, proforma, payloadContext, openSubjects, onSaved }: Options) {
  const client = useQueryClient();
  const [state, setState] = useState<SaveState>("idle");
  const [found, setFound] = useState<FoundDuplicate | null>(null);
  const [reminder, setReminder] = useState<{ payload: Json; dontAsk: boolean } | null>(null);
  const [reminderPending, setReminderPending] = useState(false);
  const dismissed = useQuery(queries.dueDateReminderDismissed());
  const busy = useRef(false);
  // The note beside the buyer's field: shown by the first save without a buyer, which stops
  // there; the next save keeps the document as it is.
  const [buyerNotice, setBuyerNotice] = useState<string | null>(null);
  const isEdit = invoiceId !== undefined;
  const documentName = proforma ? "Pro-forma" : "Faktura";
  const documentGenitive = proforma ? "pro-formy" : "faktury";

  const store = useCallback(
    async (payload: Json) => {
      setState("saving");
      try {
        let result: unknown;
        if (isEdit) result = proforma ? await commands.updateProforma(invoiceId, payload) : await commands.updateInvoice(invoiceId, payload);
        else result = proforma ? await commands.createProforma(payload) : await commands.createInvoice(payload);
        if (proforma) {
          await Promise.all([
            invalidateProformas(client, isEdit ? invoiceId : undefined),
          ]);
        } else {
          await Promise.all([invalidateInvoice(client, isEdit ? invoiceId : undefined), refresh(client, queryKeys.nextInvoiceNumber)]);
        }
        const id = announceSaved(result, `${documentName} została ${isEdit ? "zaktualizowana" : "utworzona"}`);
        if (id !== undefined) onSaved(id);
        else console.error("Zapis nie zwrócił identyfikatora dokumentu", result);
      } catch (error) {
        console.error(isEdit ? "Failed to update invoice:" : "Failed to create invoice:", error);
        notifyFailure(`Nie udało się ${isEdit ? "zaktualizować" : "utworzyć"} ${documentGenitive}`, error);
      } finally {
        setState("idle");
      }
    },
    [client, documentGenitive, documentName, invoiceId, isEdit, onSaved, proforma],
  );

  // A new issued document without a due date and unpaid asks first, unless told not to.
  const createOrAsk = useCallback(
    async (payload: Json) => {
      const values = form.getValues();
      if (!isEdit && values.direction === "issued" && values.due_date === "" && !values.is_paid && dismissed.data !== true) {
        setReminder({ payload, dontAsk: false });
        return;
      }
      await store(payload);
    },
    [dismissed.data, form, isEdit, store],
  );

  const proceed = useCallback(
    async (payload: Json) => {
      if (isEdit) await store(payload);
      else await createOrAsk(payload);
    },
    [createOrAsk, isEdit, store],
  );

  const submitValid = useCallback(
    async (values: InvoiceFormValues) => {
      const notice = missingBuyerNotice(values, proforma);
      if (notice !== null && buyerNotice === null) {
        setBuyerNotice(notice);
        document.getElementById("section-buyer")?.scrollIntoView({ block: "center" });
        return;
      }
      const { payload, droppedDescription } = buildPayload(values, payloadContext());
      if (droppedDescription) {
        console.warn(ACCOUNT_WITHOUT_ID_WARNING);
        notify.warning(ACCOUNT_WITHOUT_ID_WARNING);
      }
      if (values.invoice_number.trim() !== "") {
        setState("checking");
        try {
          const answer = (await commands.checkInvoiceDuplicate({
            invoiceNumber: values.invoice_number,
            direction: values.direction,
            contractorNip: (payload.contractor_nip as string | null) ?? null,
            contractorName: (payload.contractor_name as string | null) ?? null,
            excludeId: invoiceId ?? null,
            invoiceType: values.invoice_type,
          })) as { duplicate: FoundDuplicate["invoice"] | null; suggested_next: string | null };
          setState("idle");
          if (answer?.duplicate) {
            setFound({ invoice: answer.duplicate, suggestedNext: answer.suggested_next ?? null, payload });
            return;
          }
        } catch (error) {
          setState("idle");
          console.error("Failed to check invoice duplicate:", error);
          notifyFailure("Nie udało się sprawdzić duplikatów", error);
          return;
        }
      }
      await proceed(payload);
    },
    [buyerNotice, invoiceId, payloadContext, proceed, proforma],
  );

  const submit = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      await form.handleSubmit(submitValid, () => {
        const result = invoiceFormSchema.safeParse(form.getValues());
        const issues = result.success ? [] : result.error.issues;
        if (subjectsHaveErrors(issues)) openSubjects();
        notify.error(errorSummary(issues));
      })();
    } finally {
      busy.current = false;
    }
  }, [form, openSubjects, submitValid]);

  const saveAnyway = useCallback(async () => {
    const pending = found;
    setFound(null);
    if (pending) await proceed({ ...pending.payload, allow_duplicate: true });
  }, [found, proceed]);

  const takeSuggested = useCallback(async () => {
    const pending = found;
    if (!pending?.suggestedNext) return;
    form.setValue("invoice_number", pending.suggestedNext, { shouldDirty: true, shouldValidate: true });
    setFound(null);
    try {
      await submit();
    } catch (error) {
      notifyFailure("Nie udało się zapisać z nowym numerem", error);
    }
  }, [form, found, submit]);

  const confirmReminder = useCallback(async () => {
    if (!reminder) return;
    setReminderPending(true);
    try {
      if (reminder.dontAsk) {
        try {
          await commands.setDueDateReminderDismissed(true);
          await refresh(client, queryKeys.dueDateReminderDismissed);
        } catch (error) {
          console.error("Failed to store the due-date reminder choice:", error);
          notify.warning('Nie udało się zapisać ustawienia "Nie pytaj ponownie" — przypomnienie może pojawić się ponownie.');
        }
      }
      await store(reminder.payload);
    } finally {
      setReminderPending(false);
      setReminder(null);
    }
  }, [client, reminder, store]);

  return {
    buyerNotice,
    state,
    busy: state !== "idle" || reminderPending,
    submit,
    found,
    closeFound: () => setFound(null),
    saveAnyway,
    takeSuggested,
    reminder,
    setReminderDontAsk: (dontAsk: boolean) => setReminder((current) => (current ? { ...current, dontAsk } : current)),
    closeReminder: () => setReminder(null),
    confirmReminder,
    reminderPending,
  };
}
