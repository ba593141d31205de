// The bar above the list while rows are selected: the count, the actions with the number of
// rows each takes (or the progress of the running one), and "Odznacz".

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Loader2 } from "lucide-react";
import { useMemo, useState } from "react";
import { commands } from "../../shared/commands";
import { listen } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { invalidateInvoice, logQueryFailure, refresh } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { openDialog, saveDefaultPath, saveDialog, writeFile } from "../../shared/shellServices";
import { Button } from "../../shared/ui/button";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { loadVisualiser } from "../../visualisation/loadVisualiser";
import {
  ascendingIds,
  BAR_BUTTONS,
  bulkCounts,
  bulkDeleteDescription,
  progressText,
  type BulkAction,
  type BulkRun,
  type Toast,
  type ZipFormat,
  type ZipResult,
} from "./bulk";
import { runBulk, runZip, type BulkDeps } from "./bulkRun";
import type { InvoiceRow } from "./listModel";
import { PaymentFileMenu } from "./payments/PaymentFileMenu";
import { useBulkWhitelistCheck, usePaymentFileFlow } from "./payments/usePaymentFileFlow";
import { ZipControl } from "./ZipControl";

type Props = {
  selectedRows: InvoiceRow[];
  // The selection holds rows the list does not: they are on their way, and no action starts
  // before they are in.
  pending?: boolean;
  selection: Set<number>;
  setSelection: (selection: Set<number>) => void;
  run: BulkRun | null;
  setRun: (run: BulkRun | null) => void;
  environment: string | undefined;
  filenamePattern: string | null | undefined;
};

export const showToast = ({ type, text }: Toast) => void notify[type](text);

export function BulkBar({ selectedRows, pending = false, selection, setSelection, run, setRun, environment, filenamePattern }: Props) {
  const client = useQueryClient();
  const counts = useMemo(() => bulkCounts(selectedRows), [selectedRows]);
  const ids = useMemo(() => ascendingIds(selectedRows), [selectedRows]);
  const attachments = useQuery(queries.invoicesWithAttachments(ids));
  logQueryFailure(attachments.isError, attachments.error, "count invoices with attachments");
  const attachmentCount = attachments.isSuccess ? attachments.data : undefined;
  const [confirmDelete, setConfirmDelete] = useState(false);
  const paymentFlow = usePaymentFileFlow();
  const whitelistCheck = useBulkWhitelistCheck();
  const availability = useQuery(queries.whitelistAvailability());
  logQueryFailure(availability.isError, availability.error, "load whitelist availability");
  const receivedIds = useMemo(() => {
    const received = new Set(selectedRows.filter((r) => r.direction === "received").map((r) => r.id));
    return ids.filter((id) => received.has(id));
  }, [ids, selectedRows]);

  const deps: BulkDeps = {
    markRead: commands.markInvoicesRead,
    markPaid: commands.markInvoicesPaid,
    refetch: commands.ksefRefetchInvoice,
    remove: commands.deleteInvoice,
    finalize: commands.finalizeInvoice,
    invoiceDetails: commands.getInvoiceDetails,
    backendPdf: (id) => commands.generateInvoicePdf(id, "pl"),
    xmlContent: commands.getXmlContent,
    visualise: async (xml, extra) => {
      const { generateInvoice, invoiceXmlFile } = await loadVisualiser();
      return generateInvoice(invoiceXmlFile(xml), extra);
    },
    pickFolder: (title) => openDialog({ title, directory: true }),
    writeFile,
    environment,
    filenamePattern,
    toast: showToast,
    setRun,
    setSelection,
    refreshAfter: async (action) => {
      const work: Promise<unknown>[] = [invalidateInvoice(client)];
      if (action === "mark_read" || action === "mark_unread") work.push(refresh(client, queryKeys.unreadCount));
      // The settings' company data lives under ["companies"] and ["active-company"]: finalising
      // changes neither, so only the next number is asked again.
      if (action === "finalize") work.push(refresh(client, queryKeys.nextInvoiceNumber));
      await Promise.all(work);
    },
  };

  const start = (action: BulkAction) => runBulk(action, selectedRows, selection, deps);
  const exportZip = (formats: ZipFormat[], available: Set<ZipFormat>) =>
    runZip(formats, available, selectedRows, {
      archiveName: commands.defaultZipArchiveName,
      pickArchive: async (name) => saveDialog({ defaultPath: await saveDefaultPath(name), filters: [{ name: "ZIP", extensions: ["zip"] }] }),
      exportToZip: (invoiceIds, zipFormats, destPath) => commands.exportToZip(invoiceIds, zipFormats, destPath) as Promise<ZipResult>,
      onProgress: (handler) => listen("export:zip-progress", (event) => handler(event.payload as { done: number; total: number })),
      toast: showToast,
      setRun,
    });

  const n = pending ? selection.size : selectedRows.length;
  const count = (value: number) => value < n && <span className="text-xs opacity-70">({value})</span>;

  return (
    <div className="flex flex-wrap items-center gap-3 rounded-lg border border-border bg-muted/50 px-3 py-2" data-slot="bulk-bar">
      <span className="text-sm font-medium">({n})</span>
      <div className="flex flex-1 flex-wrap items-center gap-1.5">
        {run ? (
          <span className="inline-flex items-center gap-2 text-sm" role="status">
            <Loader2 className="size-4 animate-spin" aria-hidden />
            {progressText(run)}
          </span>
        ) : pending ? (
          <span className="inline-flex items-center gap-2 text-sm" role="status">
            <Loader2 className="size-4 animate-spin" aria-hidden />
            Pobieranie zaznaczonych faktur...
          </span>
        ) : (
          <>
            <Button variant="outline" className="h-8 px-3" onClick={() => void start("pdf")}>
              PDF {count(counts.pdf)}
            </Button>
            {counts.xml > 0 && (
              <Button variant="outline" className="h-8 px-3" onClick={() => void start("xml")}>
                XML {count(counts.xml)}
              </Button>
            )}
            <ZipControl xmlCount={counts.xml} attachmentCount={attachmentCount} running={run !== null} onExport={exportZip} />
            <PaymentFileMenu
              receivedIds={receivedIds}
              selectedCount={n}
              whitelistAvailable={availability.data === "available"}
              flow={paymentFlow}
              check={whitelistCheck}
            />
            {BAR_BUTTONS.map(({ action, label }) =>
              counts[action] > 0 ? (
                <Button
                  key={action}
                  variant={action === "delete" ? "destructive" : "outline"}
                  className="h-8 px-3"
                  onClick={() => (action === "delete" ? setConfirmDelete(true) : void start(action))}
                >
                  {label} {count(counts[action])}
                </Button>
              ) : null,
            )}
          </>
        )}
      </div>
      <Button variant="ghost" className="h-8 px-3" disabled={run !== null} onClick={() => setSelection(new Set())}>
        Odznacz
      </Button>
      {paymentFlow.dialog}
      <ConfirmDialog
        open={confirmDelete}
        onOpenChange={setConfirmDelete}
        title="Usuń zaznaczone faktury"
        description={bulkDeleteDescription(counts.delete)}
        confirmLabel="Usuń"
        pending={run?.action === "delete"}
        onConfirm={() => void start("delete").finally(() => setConfirmDelete(false))}
      />
    </div>
  );
}
