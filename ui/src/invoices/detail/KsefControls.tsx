// The KSeF controls of the detail screen: the gate, the bar's buttons, the past-date dialog,
// the XML preview and the links of the KSeF box.

import { AlertTriangle, Download, ExternalLink, Info, Loader2, RefreshCw, RotateCcw, Send, X } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Button } from "../../shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../../shared/ui/dialog";
import { Tooltip } from "../../shared/ui/tooltip";
import { copyText } from "./CopyButton";
import { localToday, showDate } from "./detailModel";
import { FINALIZE_NEEDS_OFFLINE, missingUpoText, pastDateText, type GateState } from "./ksefModel";
import type { KsefActions } from "./useKsefActions";
import type { InvoiceRecord } from "./types";

const spinner = <Loader2 className="size-4 animate-spin" aria-hidden />;

export function KsefGate({ gate, onOpenSettings, children }: { gate: GateState; onOpenSettings: (tab?: string) => void; children: ReactNode }) {
  if (gate === "no-connection")
    return (
      <Button variant="outline" disabled className="border-destructive text-destructive">
        <AlertTriangle className="size-4" aria-hidden />
        Brak połączenia z KSeF
      </Button>
    );
  if (gate === "checking")
    return (
      <Button variant="outline" disabled>
        {spinner}
        Sprawdzanie...
      </Button>
    );
  if (gate === "ready") return <>{children}</>;
  return (
    <Button variant="outline" onClick={() => onOpenSettings("ksef")}>
      Skonfiguruj KSeF
    </Button>
  );
}

export function GenerateXmlButton({ ksef }: { ksef: KsefActions }) {
  return (
    <Button variant="outline" disabled={ksef.generating} onClick={() => void ksef.generateXml()}>
      {ksef.generating ? "Generowanie..." : "Generuj XML"}
    </Button>
  );
}

export function FinalizeButton({ ksef, offlinePresent }: { ksef: KsefActions; offlinePresent: boolean }) {
  const button = (
    <Button variant="outline" disabled={ksef.ksefBusy || !offlinePresent} onClick={() => void ksef.finalize()}>
      {ksef.busy === "finalize" ? "Zatwierdzanie..." : "Zatwierdź do wysyłki"}
    </Button>
  );
  if (offlinePresent) return button;
  // A disabled button takes no pointer, so the tooltip sits on a wrapper.
  return (
    <Tooltip text={FINALIZE_NEEDS_OFFLINE}>
      <span tabIndex={0} data-slot="finalize-blocked">
        {button}
      </span>
    </Tooltip>
  );
}

export function SendButton({ ksef, op }: { ksef: KsefActions; op: "send" | "send-now" }) {
  const mine = ksef.sending && ksef.busy !== "retry" && ksef.sendOrigin === op;
  return (
    <Button disabled={ksef.ksefBusy} onClick={() => ksef.startSend(op)} data-slot={`ksef-${op}`}>
      {mine ? spinner : <Send className="size-4" aria-hidden />}
      {mine ? ksef.sendLabel : op === "send" ? "Wyślij do KSeF" : "Wyślij teraz"}
    </Button>
  );
}

export function UnfinalizeButton({ ksef }: { ksef: KsefActions }) {
  return (
    <Button variant="outline" disabled={ksef.ksefBusy} onClick={() => void ksef.unfinalize()}>
      <RotateCcw className="size-4" aria-hidden />
      {ksef.busy === "unfinalize" ? "Cofanie..." : "Cofnij do szkicu"}
    </Button>
  );
}

export function RetryButton({ ksef }: { ksef: KsefActions }) {
  const mine = ksef.busy === "retry";
  return (
    <Button variant="outline" disabled={ksef.ksefBusy} onClick={() => void ksef.retry()} data-slot="ksef-retry">
      {mine ? spinner : <RefreshCw className="size-4" aria-hidden />}
      {mine ? ksef.sendLabel : "Ponów wysyłanie"}
    </Button>
  );
}

export function ReloadButton({ ksef }: { ksef: KsefActions }) {
  const mine = ksef.busy === "reload";
  return (
    <Button variant="outline" disabled={ksef.ksefBusy} onClick={() => void ksef.reload()}>
      {mine ? spinner : <RefreshCw className="size-4" aria-hidden />}
      {mine ? "Pobieranie..." : "Przeładuj z XML"}
    </Button>
  );
}

// On a waiting invoice the back-end changes no issue date, so the dialog offers only the send.
export function PastDateDialog({ ksef, invoice }: { ksef: KsefActions; invoice: InvoiceRecord }) {
  const open = ksef.pastDate !== null;
  const locked = ksef.sending;
  const canChangeDate = invoice.ksef_status !== "ready_to_send";
  return (
    <Dialog open={open} onOpenChange={(next) => (!next && !locked ? ksef.closePastDate() : undefined)}>
      <DialogContent
        data-slot="past-date-dialog"
        onEscapeKeyDown={(event) => locked && event.preventDefault()}
        onPointerDownOutside={(event) => locked && event.preventDefault()}
      >
        <DialogTitle>Przeszła data wystawienia</DialogTitle>
        <DialogDescription>{pastDateText(invoice.issue_date, localToday(), showDate(invoice.issue_date))}</DialogDescription>
        <div className="flex flex-wrap justify-end gap-2">
          <Button variant="outline" disabled={locked} onClick={ksef.closePastDate}>
            Anuluj
          </Button>
          <Button variant="outline" className="bg-secondary" disabled={locked} onClick={ksef.sendUnchanged}>
            Wyślij bez zmian
          </Button>
          {canChangeDate && (
            <Button disabled={locked} onClick={ksef.sendWithToday}>
              Zmień datę na dzisiejszą i wyślij
            </Button>
          )}
        </div>
      </DialogContent>
    </Dialog>
  );
}

export function XmlPreview({ ksef }: { ksef: KsefActions }) {
  if (ksef.xmlPreview === null) return null;
  const xml = ksef.xmlPreview;
  return (
    <section data-slot="xml-preview" className="rounded-lg border border-border bg-card">
      <header className="flex items-center gap-2 border-b border-border px-4 py-2">
        <h2 className="mr-auto text-sm font-semibold">Podgląd XML</h2>
        <Button variant="outline" className="h-7 px-2 text-xs" onClick={() => void copyText(xml, "XML skopiowany do schowka")}>
          Kopiuj
        </Button>
        <Tooltip text="Zamknij">
          <button type="button" aria-label="Zamknij" className="rounded p-1 hover:bg-accent" onClick={ksef.closeXmlPreview}>
            <X className="size-4" aria-hidden />
          </button>
        </Tooltip>
      </header>
      <pre className="max-h-80 overflow-auto p-4 font-mono text-xs whitespace-pre">{xml}</pre>
    </section>
  );
}

// The row of the KSeF box: verification link, UPO save, the missing-UPO control.
export function KsefBoxLinks({ ksef, invoice }: { ksef: KsefActions; invoice: InvoiceRecord }) {
  const [infoOpen, setInfoOpen] = useState(false);
  const missingUpo = invoice.direction === "issued" && !invoice.upo_timestamp;
  if (!invoice.qr_code_url && !invoice.upo_timestamp && invoice.direction !== "issued") return null;
  const link = "inline-flex items-center gap-1 text-sm underline underline-offset-2 disabled:opacity-50";
  return (
    <div className="flex flex-wrap items-center gap-4 pt-1">
      {invoice.qr_code_url && (
        <button type="button" className={link} onClick={() => void ksef.openVerification()}>
          <ExternalLink className="size-3.5" aria-hidden />
          Weryfikacja faktury w KSeF
        </button>
      )}
      {invoice.upo_timestamp && invoice.has_upo_xml && (
        <button type="button" className={link} disabled={ksef.savingUpo} onClick={() => void ksef.saveUpo()}>
          <Download className="size-3.5" aria-hidden />
          Zapisz UPO
        </button>
      )}
      {missingUpo && (
        <span className="inline-flex items-center gap-1">
          <button type="button" className={link} disabled={ksef.fetchingUpo || ksef.ksefBusy} onClick={() => void ksef.fetchMissingUpo()}>
            {ksef.fetchingUpo ? <Loader2 className="size-3.5 animate-spin" aria-hidden /> : <Download className="size-3.5" aria-hidden />}
            {ksef.fetchingUpo ? "Szukanie UPO w KSeF..." : "Pobierz UPO"}
          </button>
          <button
            type="button"
            aria-label="Informacja o brakujących danych UPO"
            className="rounded p-0.5 hover:bg-accent"
            onClick={() => setInfoOpen(true)}
          >
            <Info className="size-3.5" aria-hidden />
          </button>
        </span>
      )}
      <Dialog open={infoOpen} onOpenChange={setInfoOpen}>
        <DialogContent>
          <DialogTitle>Brak UPO</DialogTitle>
          <DialogDescription>{missingUpoText(!!invoice.verification_code)}</DialogDescription>
          <div className="flex justify-end">
            <Button variant="outline" onClick={() => setInfoOpen(false)}>
              Zamknij
            </Button>
          </div>
        </DialogContent>
      </Dialog>
    </div>
  );
}
