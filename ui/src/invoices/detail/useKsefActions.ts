// The KSeF operations of the detail screen: generating the XML, the send queue, sending with
// its past-date question, retrying, reloading and the UPO.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { commands } from "../../shared/commands";
import { formatError } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { invalidateInvoice, refresh } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { openInBrowser, saveDefaultPath, saveDialog, writeTextFile } from "../../shared/shellServices";
import { ksefStore } from "../../stores/ksefStore";
import { localToday } from "./detailModel";
import {
  gateState,
  isPastDate,
  offlineCertificatePresent,
  progressLabel,
  sendFailureToast,
  sendResultToasts,
  VERIFY_LINK_FAILED,
  type SendResult,
} from "./ksefModel";
import type { InvoiceRecord } from "./types";
import { useSendProgress } from "./useSendProgress";

export type BusyOp = "send" | "send-now" | "change-date-send" | "retry" | "reload" | "finalize" | "unfinalize";

type CertificateStatus = { has_certificate?: boolean };

export function useKsefAccess() {
  const environment = useQuery(queries.currentEnvironment()).data;
  const authentication = useQuery(queries.ksefCertificateStatus("authentication", environment));
  const offline = useQuery(queries.ksefCertificateStatus("offline", environment));
  const token = useQuery(queries.ksefTokenStatus(environment));
  if (authentication.isError) console.error("Failed to check KSeF certificate status:", authentication.error);
  if (offline.isError) console.error("Failed to check offline certificate status:", offline.error);
  const gate = gateState(
    {
      isError: authentication.isError,
      isPending: authentication.isPending,
      hasCertificate: (authentication.data as CertificateStatus | undefined)?.has_certificate === true,
    },
    (token.data as { has_token?: boolean } | undefined)?.has_token === true,
  );
  const offlinePresent = offlineCertificatePresent({
    isError: offline.isError,
    hasCertificate: (offline.data as CertificateStatus | undefined)?.has_certificate,
  });
  return { gate, offlinePresent };
}

export function useKsefActions(invoice: InvoiceRecord | undefined, invoiceId: number) {
  const client = useQueryClient();
  const { progress, setProgress } = useSendProgress(invoiceId);
  const [busy, setBusy] = useState<BusyOp | null>(null);
  const [generating, setGenerating] = useState(false);
  const [xmlPreview, setXmlPreview] = useState<string | null>(null);
  const [pastDate, setPastDate] = useState<{ op: "send" | "send-now" } | null>(null);
  const [savingUpo, setSavingUpo] = useState(false);
  const [fetchingUpo, setFetchingUpo] = useState(false);
  const [sendOrigin, setSendOrigin] = useState<"send" | "send-now" | null>(null);

  const refreshInvoice = () => invalidateInvoice(client, invoiceId);

  // One KSeF operation at a time from this screen.
  const exclusive = async (op: BusyOp, work: () => Promise<void>) => {
    if (busy) return;
    setBusy(op);
    try {
      await work();
    } finally {
      setBusy(null);
    }
  };

  const simple = (op: BusyOp, run: () => Promise<unknown>, success: string, failure: string, after?: () => Promise<unknown>) =>
    exclusive(op, async () => {
      try {
        await run();
        await refreshInvoice();
        await after?.();
        notify.success(success);
      } catch (cause) {
        console.error(`${failure} (faktura ${invoiceId}):`, cause);
        notify.error(`${failure}: ${formatError(cause)}`);
      }
    });

  const generateXml = async () => {
    if (generating) return;
    setGenerating(true);
    try {
      const xml = await commands.generateInvoiceXml(invoiceId);
      await refresh(client, queryKeys.invoices.detail(invoiceId));
      setXmlPreview(xml);
      notify.success("XML wygenerowany pomyślnie");
    } catch (cause) {
      console.error(`Błąd generowania XML (faktura ${invoiceId}):`, cause);
      notify.error(`Błąd generowania XML: ${formatError(cause)}`);
    } finally {
      setGenerating(false);
    }
  };

  const finalize = () =>
    simple("finalize", () => commands.finalizeInvoice(invoiceId), "Faktura zatwierdzona do wysyłki", "Błąd zatwierdzania faktury", () =>
      refresh(client, queryKeys.nextInvoiceNumber),
    );
  const unfinalize = () =>
    simple("unfinalize", () => commands.unfinalizeInvoice(invoiceId), "Faktura cofnięta do szkicu", "Błąd cofania faktury do szkicu");
  const reload = async () => {
    ksefStore.getState().start();
    try {
      await simple("reload", () => commands.ksefRefetchInvoice(invoiceId), "Faktura przeładowana z XML", "Błąd przeładowania faktury z XML");
    } finally {
      ksefStore.getState().done();
    }
  };

  const runSend = (op: BusyOp, call: () => Promise<unknown>, operation: "send" | "retry send") =>
    exclusive(op, async () => {
      setProgress(null);
      ksefStore.getState().start();
      try {
        const result = (await call()) as SendResult;
        await refreshInvoice();
        for (const toast of sendResultToasts(result, invoiceId))
          notify[toast.type](toast.message, { ...(toast.id ? { id: toast.id } : {}), ...(toast.duration ? { duration: toast.duration } : {}) });
      } catch (cause) {
        console.error(`KSeF ${operation} failed for invoice ${invoiceId}:`, cause);
        await refreshInvoice();
        const toast = sendFailureToast(cause);
        notify[toast.type](toast.message);
      } finally {
        setProgress(null);
        ksefStore.getState().done();
      }
    });

  const sendNow = (op: "send" | "send-now") => runSend(op, () => commands.ksefSendInvoice(invoiceId), "send");
  const changeDateAndSend = () =>
    runSend(
      "change-date-send",
      async () => {
        await commands.updateInvoiceIssueDate(invoiceId, localToday());
        await refreshInvoice();
        return commands.ksefSendInvoice(invoiceId);
      },
      "send",
    );

  const startSend = (op: "send" | "send-now") => {
    if (!invoice || busy) return;
    setSendOrigin(op);
    if (isPastDate(invoice.issue_date, localToday())) setPastDate({ op });
    else void sendNow(op);
  };

  const retry = () => runSend("retry", () => commands.ksefRetrySendInvoice(invoiceId), "retry send");

  const saveUpo = async () => {
    if (savingUpo) return;
    setSavingUpo(true);
    try {
      const file = (await commands.getInvoiceUpoFile(invoiceId)) as { file_name: string; xml: string };
      const path = await saveDialog({ defaultPath: await saveDefaultPath(file.file_name), filters: [{ name: "XML", extensions: ["xml"] }] });
      if (!path) return;
      await writeTextFile(path, file.xml);
      notify.success("UPO zapisane pomyślnie");
    } catch (cause) {
      console.error(`Błąd zapisu UPO (faktura ${invoiceId}):`, cause);
      notify.error(`Błąd zapisu UPO: ${formatError(cause)}`);
    } finally {
      setSavingUpo(false);
    }
  };

  const fetchMissingUpo = async () => {
    if (fetchingUpo || busy) return;
    setFetchingUpo(true);
    ksefStore.getState().start();
    try {
      const result = (await commands.ksefFetchMissingUpo(invoiceId)) as { warning?: string | null };
      await refreshInvoice();
      notify.success("Pobrano UPO z KSeF");
      if (result?.warning) notify.warning(result.warning);
    } catch (cause) {
      console.error(`Nie udało się pobrać brakującego UPO (faktura ${invoiceId}):`, cause);
      notify.error(formatError(cause));
    } finally {
      ksefStore.getState().done();
      setFetchingUpo(false);
    }
  };

  // The stored link came with the invoice, a backup or a configuration import: only a web
  // address leaves the program.
  const openVerification = async () => {
    const url = invoice?.qr_code_url;
    if (!url) return;
    try {
      await openInBrowser(url);
    } catch (cause) {
      console.error(`Nie udało się otworzyć linku weryfikacji (faktura ${invoiceId}):`, cause);
      notify.error(VERIFY_LINK_FAILED);
    }
  };

  const sending = busy === "send" || busy === "send-now" || busy === "change-date-send" || busy === "retry";
  return {
    busy,
    ksefBusy: busy !== null,
    sending,
    sendOrigin,
    sendLabel: progressLabel(progress),
    generating,
    generateXml,
    xmlPreview,
    closeXmlPreview: () => setXmlPreview(null),
    finalize,
    unfinalize,
    reload,
    startSend,
    retry,
    pastDate,
    closePastDate: () => setPastDate(null),
    sendUnchanged: () => {
      const op = pastDate?.op ?? "send";
      setPastDate(null);
      void sendNow(op);
    },
    sendWithToday: () => {
      setPastDate(null);
      void changeDateAndSend();
    },
    saveUpo,
    savingUpo,
    fetchMissingUpo,
    fetchingUpo,
    openVerification,
  };
}

export type KsefActions = ReturnType<typeof useKsefActions>;
