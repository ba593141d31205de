// The invoices tab's changes, held by the settings screen so that a running one survives a
// change of tab: the month assignment, the automatic exchange rate and the currencies.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import { commands } from "../../shared/commands";
import { notify, notifyFailure } from "../../shared/notify";
import { refresh } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";

export function useInvoiceSettingMutations() {
  const client = useQueryClient();
  const monthDate = useMutation({
    mutationFn: (mode: "issue" | "sale") => commands.setInvoiceMonthDate(mode),
    onSuccess: () => {
      for (const key of [
        queryKeys.invoiceMonthDate,
        queryKeys.invoices.all,
        queryKeys.dashboardStats,
        queryKeys.monthlySummary,
        queryKeys.backgroundStates,
      ])
        void refresh(client, key);
      notify.success("Ustawienie daty przypisania do miesiąca zostało zapisane");
    },
    onError: (error) => {
      console.error("Failed to set invoice month date:", error);
      notifyFailure("Nie udało się zapisać ustawienia", error);
    },
  });
  const autoRate = useMutation({
    mutationFn: (enabled: boolean) => commands.setAutoExchangeRate(enabled),
    onSuccess: () => {
      void refresh(client, queryKeys.autoExchangeRate);
      notify.success("Ustawienie automatycznego kursu zostało zapisane");
    },
    onError: (error) => {
      console.error("Failed to set auto exchange rate:", error);
      notifyFailure("Nie udało się zapisać ustawienia", error);
    },
  });
  const currencies = useMutation({
    mutationFn: (text: string) => commands.setAllowedCurrencies(text),
    onSuccess: () => {
      void refresh(client, queryKeys.allowedCurrencies);
      notify.success("Waluty zostały zapisane");
    },
    onError: (error) => {
      console.error("Failed to set allowed currencies:", error);
      notifyFailure("Nie udało się zapisać walut", error);
    },
  });
  return { monthDate, autoRate, currencies };
}

export type InvoiceSettingMutations = ReturnType<typeof useInvoiceSettingMutations>;
