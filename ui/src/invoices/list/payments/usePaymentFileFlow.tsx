// One payment-file flow per screen: its running flag and the pre-payment dialog it waits on.

import { useQueryClient } from "@tanstack/react-query";
import { useRef, useState } from "react";
import { commands } from "../../../shared/commands";
import { notify } from "../../../shared/notify";
import { refresh } from "../../../shared/queryClient";
import { queryKeys } from "../../../shared/queryKeys";
import { saveDefaultPath, saveDialog } from "../../../shared/shellServices";
import { PrepaymentDialog } from "./PrepaymentDialog";
import {
  runBulkCheck,
  runPaymentFile,
  type BulkCheckResult,
  type Decision,
  type FlaggedTransfer,
  type PaymentFileFormat,
  type PaymentFileResult,
  type PreflightResult,
  type Toast,
} from "./whitelist";

type Choices = { invoice_id: number; decision: Decision }[] | null;
type Waiting = { flagged: FlaggedTransfer[]; rateLimited: boolean; answer: (choices: Choices) => void };

export const showToast = ({ type, text }: Toast) => void notify[type](text);

export function useRefreshWhitelist() {
  const client = useQueryClient();
  return () => Promise.all([refresh(client, queryKeys.invoiceWhitelist.all), refresh(client, queryKeys.invoices.all)]);
}

export function usePaymentFileFlow() {
  const refreshWhitelist = useRefreshWhitelist();
  const [running, setRunning] = useState(false);
  const [waiting, setWaiting] = useState<Waiting | null>(null);
  const waitingRef = useRef(false);

  const start = (ids: number[], format: PaymentFileFormat = "elixir") => {
    if (waitingRef.current) return;
    void runPaymentFile(ids, format, {
      preflight: (invoiceIds) => commands.preflightPaymentWhitelist(invoiceIds) as Promise<PreflightResult>,
      askDecisions: (flagged, rateLimited) =>
        new Promise<Choices>((resolve) => {
          waitingRef.current = true;
          setWaiting({
            flagged,
            rateLimited,
            answer: (choices) => {
              waitingRef.current = false;
              setWaiting(null);
              resolve(choices);
            },
          });
        }),
      defaultName: commands.defaultPaymentFileName,
      pickPath: async (name, extension) =>
        saveDialog({ defaultPath: await saveDefaultPath(name), filters: [{ name: "Plik przelewów", extensions: [extension] }] }),
      exportFile: (invoiceIds, fileFormat, destPath, decisions) =>
        commands.exportPaymentFile(invoiceIds, fileFormat, destPath, decisions) as Promise<PaymentFileResult>,
      refreshWhitelist,
      toast: showToast,
      setRunning,
    });
  };

  const dialog = (
    <PrepaymentDialog
      flagged={waiting?.flagged ?? null}
      rateLimited={waiting?.rateLimited ?? false}
      onConfirm={(choices) => waiting?.answer(choices)}
      onCancel={() => waiting?.answer(null)}
    />
  );
  return { start, running, dialog };
}

export function useBulkWhitelistCheck() {
  const refreshWhitelist = useRefreshWhitelist();
  const [running, setRunning] = useState(false);
  const start = (ids: number[]) =>
    void runBulkCheck(ids, {
      check: (invoiceIds) => commands.checkInvoicesWhitelist(invoiceIds) as Promise<BulkCheckResult>,
      refreshWhitelist,
      toast: showToast,
      setRunning,
    });
  return { start, running };
}
