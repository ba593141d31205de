// The schedule actions of the list and the detail, with their refreshes and toasts.

import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { commands } from "../shared/commands";
import { formatError } from "../shared/ipc";
import { notify } from "../shared/notify";
import { activeCompanyInfo, refresh } from "../shared/queryClient";
import { queryKeys } from "../shared/queryKeys";
import { recurringRunStore } from "../shell/recurringRunStore";
import { generateToasts, type GenerateResult } from "./recurring";

export type ScheduleAction = "generate" | "pause" | "resume" | "delete" | "update";

export function useScheduleActions(inDetail: boolean) {
  const client = useQueryClient();
  const [running, setRunning] = useState<{ id: number; action: ScheduleAction } | null>(null);

  const refreshSchedule = (id: number) =>
    Promise.all([
      refresh(client, queryKeys.recurringInvoices),
      inDetail ? refresh(client, queryKeys.recurringInvoiceDetail(id)) : Promise.resolve(),
    ]);
  const forget = (companyId: number | undefined, id: number) => {
    if (companyId !== undefined) recurringRunStore.getState().forgetSchedule(companyId, id);
  };

  // Resolves true when the action succeeded.
  const run = async (id: number, action: ScheduleAction, payload?: Record<string, unknown>): Promise<boolean> => {
    const companyId = activeCompanyInfo(client)?.id;
    setRunning({ id, action });
    try {
      switch (action) {
        case "pause":
          await commands.pauseRecurringInvoice(id);
          notify.success("Faktura cykliczna wstrzymana");
          break;
        case "resume":
          await commands.resumeRecurringInvoice(id);
          forget(companyId, id);
          notify.success("Faktura cykliczna wznowiona");
          break;
        case "update":
          await commands.updateRecurringInvoice(id, payload ?? {});
          notify.success("Harmonogram zaktualizowany");
          break;
        case "delete":
          await commands.deleteRecurringInvoice(id);
          forget(companyId, id);
          notify.success("Faktura cykliczna usunięta");
          await refresh(client, queryKeys.recurringInvoices);
          return true;
        case "generate": {
          try {
            const result = (await commands.generateRecurringInvoice(id)) as GenerateResult;
            for (const toast of generateToasts(result)) notify[toast.type](toast.text);
            if (!result.error)
              await Promise.all([refresh(client, queryKeys.invoices.all), refresh(client, queryKeys.dashboardStats)]);
            return !result.error;
          } finally {
            await refreshSchedule(id);
          }
        }
      }
      await refreshSchedule(id);
      return true;
    } catch (error) {
      console.error(`Recurring ${action} failed:`, error);
      notify.error(formatError(error));
      return false;
    } finally {
      setRunning(null);
    }
  };
  return { run, running };
}
