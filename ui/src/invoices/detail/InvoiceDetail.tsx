// The detail of one stored invoice: its KSeF identifiers and receipt, the data, the parties,
// the lines and sums, and a bar of the actions its status, direction and type allow.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { ArrowLeft } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useActionBarSpace } from "../../shared/ui/actionBarSpace";
import { commands } from "../../shared/commands";
import { formatError } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { invalidateInvoice, logQueryFailure, toCompanyInfo, useActiveCompany } from "../../shared/queryClient";
import { useMaxTemplatePaymentDays } from "../../shared/templates";
import { formatCurrency, formatDatePl, formatRate } from "../../shared/texts";
import { Button } from "../../shared/ui/button";
import { cn } from "../../shared/ui/cn";
import { StatusBadge } from "../../shared/ui/StatusBadge";
import { Tooltip } from "../../shared/ui/tooltip";
import { Loading } from "../../shared/ui/WorkSign";
import { DIRECTION_LABELS, INVOICE_TYPE_LABELS } from "../../shared/vocabulary";
import { DetailBlockerBanner, NumberClashNotice } from "../banners";
import type { InvoiceDetailProps } from "../InvoicesPage";
import { CopyButton } from "./CopyButton";
import {
  actionBar,
  additionalDescriptions,
  addressLines,
  badgeForm,
  bankRows,
  copiedAmount,
  CORRECTION_TYPE_LABELS,
  detailFlags,
  MARGIN_LABELS,
  moreMenu,
  nbpRateLine,
  showDate,
  showDateTime,
  subjectRoleText,
  taxIdView,
  type ActionId,
} from "./detailModel";
import { DownloadControl, useDownloads, type Downloads } from "./DownloadControl";
import {
  FinalizeButton,
  GenerateXmlButton,
  KsefBoxLinks,
  KsefGate,
  PastDateDialog,
  ReloadButton,
  RetryButton,
  SendButton,
  UnfinalizeButton,
  XmlPreview,
} from "./KsefControls";
import { paymentMethodLabel, vatLabel, vatShortLabel } from "./labels";
import { LineTable } from "./LineTable";
import { slots, type WhitelistState } from "./slots";
import type { InvoiceDetails, InvoiceRecord, PartySnapshot } from "./types";
import { useKsefAccess, useKsefActions, type KsefActions } from "./useKsefActions";

export function InvoiceDetail(props: InvoiceDetailProps) {
  // Another invoice opened from here starts afresh, its progress listener included.
  return <DetailScreen key={props.invoiceId} {...props} />;
}

// Edit and delete wait for a running send to end.
const SENDING_INFO = "Faktura jest właśnie wysyłana do KSeF — edycja i usuwanie będą dostępne po zakończeniu wysyłki.";

const inInput = (target: EventTarget | null) => {
  if (!(target instanceof HTMLElement)) return false;
  return (
    ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName) || target.isContentEditable || target.closest('[role="textbox"]') !== null
  );
};

function DetailScreen({ invoiceId, onBack, onEdit, onViewDetail, onCopyAsNew, onOpenSettings }: InvoiceDetailProps) {
  const query = useQuery(queries.invoice(invoiceId));
  const details = query.data as InvoiceDetails | undefined;
  const invoice = details?.invoice;
  const company = useActiveCompany();
  const companyRecord = company.data as { download_filename_pattern?: string | null } | null | undefined;
  const companyId = toCompanyInfo(company.data as never)?.id;
  const environment = useQuery(queries.currentEnvironment());
  const received = invoice?.direction === "received";
  const whitelistQuery = useQuery(queries.invoiceWhitelist(invoiceId, received));
  logQueryFailure(whitelistQuery.isError, whitelistQuery.error, "load invoice whitelist");
  const proforma = useQuery({ ...queries.proforma(invoice?.parent_proforma_id ?? undefined) });
  const smtp = useQuery({ ...queries.smtpConfig(companyId), enabled: companyId !== undefined });
  logQueryFailure(smtp.isError, smtp.error, "load SMTP config");
  useMaxTemplatePaymentDays();
  const access = useKsefAccess();
  const ksef = useKsefActions(invoice, invoiceId);
  const downloads = useDownloads(
    details && invoice
      ? {
          id: invoice.id,
          xml_content: details.xml_content,
          ksef_number: invoice.ksef_number,
          qr_code_url: invoice.qr_code_url,
          names: {
            pattern: companyRecord?.download_filename_pattern,
            environment: environment.data,
            invoiceNumber: invoice.invoice_number,
            contractorName: details.contractor_snapshot?.name ?? null,
            issueDate: invoice.issue_date,
            ksefNumber: invoice.ksef_number,
            direction: invoice.direction,
          },
        }
      : undefined,
  );
  const [deleteRequest, setDeleteRequest] = useState(0);
  // The back-end marks the invoice "sending" while it sends; the bar keeps the buttons it had
  // when the send started, so the running one goes on showing its progress.
  const barDuringSend = useRef<ActionId[] | null>(null);

  useEffect(() => {
    if (query.isError) console.error(`Failed to load invoice ${invoiceId}:`, query.error);
  }, [query.isError, query.error, invoiceId]);
  useEffect(() => {
    if (!details || !invoice) return;
    if (invoice.contractor_id && !details.contractor_snapshot) console.warn(`Faktura ${invoiceId}: kontrahent bez migawki danych`);
    if (invoice.direction === "issued" && invoice.ksef_number && !invoice.verification_code)
      console.warn(`Faktura ${invoiceId}: numer KSeF bez kodu weryfikacyjnego`);
  }, [details, invoice, invoiceId]);

  // Shortcuts while no dialog is open and the focus is not in a field.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (document.querySelector('[data-slot="dialog-overlay"]') || inInput(event.target)) return;
      const mod = (event.ctrlKey || event.metaKey) && !event.shiftKey;
      if (event.key === "Escape") {
        event.preventDefault();
        onBack();
        return;
      }
      if (!mod || !invoice) return;
      const editable = detailFlags(invoice).editable;
      if (event.key === "e" || event.key === "E") {
        event.preventDefault();
        if (ksef.sending) notify.info(SENDING_INFO);
        else if (editable) onEdit(invoice.id);
        else notify.info("Edycja jest dostępna tylko dla szkiców, zewnętrznych i faktur odrzuconych.");
      } else if (event.key === "p" || event.key === "P") {
        event.preventDefault();
        if (downloads.running === null) void downloads.download(["pdf-pl"]);
      } else if (event.key === "Backspace") {
        event.preventDefault();
        if (ksef.sending) notify.info(SENDING_INFO);
        else if (editable) setDeleteRequest((n) => n + 1);
        else notify.info("Usuwanie jest dostępne tylko dla szkiców, zewnętrznych i odrzuconych.");
      }
    };
    // Before the dialogs' own Escape handling, which removes the overlay this checks for.
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [invoice, onBack, onEdit, downloads, ksef.sending]);

  if (query.isPending) return <Loading className="p-6" />;
  if (!details || !invoice) return <p className="p-6 text-sm text-destructive">Nie udało się załadować faktury.</p>;

  const whitelist: WhitelistState = { data: whitelistQuery.data, loadError: whitelistQuery.isError };
  const smtpConfig = smtp.data as { enabled?: boolean } | null | undefined;
  const emailReady = smtpConfig?.enabled === true && !!details.contractor?.email;
  const liveBar = actionBar(invoice, emailReady);
  if (!ksef.sending) barDuringSend.current = null;
  else barDuringSend.current ??= liveBar;

  return (
    <div className="flex min-h-full flex-col" data-slot="invoice-detail" data-invoice-id={invoice.id} data-status={invoice.ksef_status}>
      <div className="flex flex-1 flex-col gap-4 px-6 pt-4 pb-6">
        <div>
          <Button variant="ghost" className="h-8 px-2 text-sm" onClick={onBack}>
            <ArrowLeft className="size-4" aria-hidden />
            Wróć do listy
          </Button>
        </div>
        <Header invoice={invoice} />
        {invoice.ksef_number && <KsefBox invoice={invoice} ksef={ksef} />}
        {invoice.ksef_status === "ready_to_send" && <DetailBlockerBanner />}
        <NumberClashNotice
          invoiceId={invoice.id}
          enabled={invoice.direction === "issued" && invoice.document_kind === "invoice"}
          onOpen={onViewDetail}
        />
        {invoice.ksef_send_error && (
          <div role="alert" data-slot="send-error" className="rounded-md border border-red-300 bg-red-50 px-4 py-3 text-sm text-red-900 dark:border-red-900 dark:bg-red-950/60 dark:text-red-200">
            <p className="font-semibold">{invoice.ksef_status === "draft" ? "Dokument wrócił do szkicu" : "Błąd wysyłki KSeF"}</p>
            <p className="whitespace-pre-wrap">{invoice.ksef_send_error}</p>
          </div>
        )}
        <XmlPreview ksef={ksef} />
        <div className="grid gap-4 lg:grid-cols-2">
          <InvoiceDataCard details={details} whitelist={whitelist} />
          {details.contractor_snapshot ? (
            <PartyCard party={details.contractor_snapshot} received={received} details={details} whitelist={whitelist} />
          ) : (
            <div className="flex flex-col gap-2">
              {invoice.contractor_id && (
                <p className="text-sm text-muted-foreground">Brak danych migawki kontrahenta. Edytuj fakturę, aby uzupełnić.</p>
              )}
              {slots.PaymentQrBox && <slots.PaymentQrBox details={details} whitelist={whitelist} standalone />}
            </div>
          )}
        </div>
        <SubjectsCard details={details} />
        <ExchangeRateCard invoice={invoice} />
        {invoice.parent_proforma_id && (
          <p className="text-sm text-muted-foreground">
            Wystawiona z pro-formy{" "}
            {(proforma.data as { proforma?: { invoice?: { invoice_number?: string } } } | undefined)?.proforma?.invoice?.invoice_number ?? "—"}
          </p>
        )}
        <LinkedInvoices details={details} onOpen={onViewDetail} />
        <LineTable lines={details.line_items} currency={invoice.currency_code} />
        <div className="flex flex-wrap items-start gap-4">
          <VatSummaryCard details={details} />
          {slots.AmountDueCard && <slots.AmountDueCard details={details} />}
          <AnnotationsCard invoice={invoice} />
          {invoice.notes && (
            <Card title="Uwagi">
              <p className="text-sm whitespace-pre-wrap">{invoice.notes}</p>
            </Card>
          )}
          <Card title="Metadane">
            <Terms
              rows={[
                ["Utworzono", showDateTime(invoice.created_at)],
                ["Zmodyfikowano", showDateTime(invoice.updated_at)],
              ]}
            />
          </Card>
        </div>
        {details.attachments.length > 0 && slots.AttachmentsCard && <slots.AttachmentsCard details={details} />}
      </div>
      <ActionBar
        actions={barDuringSend.current ?? liveBar}
        details={details}
        ksef={ksef}
        downloads={downloads}
        gate={access.gate}
        offlinePresent={access.offlinePresent}
        deleteRequest={deleteRequest}
        onEdit={onEdit}
        onBack={onBack}
        onCopyAsNew={onCopyAsNew}
        onOpenSettings={onOpenSettings}
      />
      <PastDateDialog ksef={ksef} invoice={invoice} />
    </div>
  );
}

// ------------------------------------------------------------ pieces

function Card({ title, children, className }: { title: ReactNode; children: ReactNode; className?: string }) {
  return (
    <section className={cn("rounded-lg border border-border bg-card p-4", className)}>
      <h2 className="mb-3 text-sm font-semibold">{title}</h2>
      {children}
    </section>
  );
}

type Row = [ReactNode, ReactNode];

function Terms({ rows }: { rows: Row[] }) {
  return (
    <dl className="grid grid-cols-[max-content_1fr] gap-x-4 gap-y-1.5 text-sm">
      {rows.map(([term, value], index) => (
        <div key={index} className="contents">
          <dt className="text-muted-foreground">{term}</dt>
          <dd className="min-w-0">{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function Header({ invoice }: { invoice: InvoiceRecord }) {
  const direction = DIRECTION_LABELS[invoice.direction as keyof typeof DIRECTION_LABELS] ?? invoice.direction;
  const type = INVOICE_TYPE_LABELS[invoice.invoice_type as keyof typeof INVOICE_TYPE_LABELS] ?? invoice.invoice_type;
  return (
    <div className="flex items-start gap-4">
      <div className="mr-auto">
        <div className="group flex items-center gap-1">
          <h1 className="text-2xl font-semibold">{invoice.invoice_number || "(bez numeru)"}</h1>
          {invoice.invoice_number && <CopyButton label="Kopiuj numer faktury" text={invoice.invoice_number} />}
        </div>
        <p className="text-sm text-muted-foreground">
          {direction} · {type}
        </p>
      </div>
      <StatusBadge status={invoice.ksef_status} variant="full" />
    </div>
  );
}

function KsefBox({ invoice, ksef }: { invoice: InvoiceRecord; ksef: KsefActions }) {
  return (
    <section
      data-slot="ksef-box"
      className="flex flex-col gap-1 rounded-lg border border-emerald-300 bg-emerald-50 px-4 py-3 text-sm text-emerald-950 dark:border-emerald-900 dark:bg-emerald-950/50 dark:text-emerald-100"
    >
      <div className="group flex flex-wrap items-center gap-1">
        <span className="font-medium">Numer KSeF:</span>
        <span className="font-mono" data-slot="ksef-number">
          {invoice.ksef_number}
        </span>
        <CopyButton label="Kopiuj numer KSeF" text={invoice.ksef_number!} />
      </div>
      {invoice.ksef_reference_number && <p>Numer referencyjny: {invoice.ksef_reference_number}</p>}
      {invoice.verification_code && <p>Kod weryfikacyjny: {invoice.verification_code}</p>}
      {invoice.upo_timestamp && <p>Data przyjęcia UPO: {showDateTime(invoice.upo_timestamp)}</p>}
      {(invoice.qr_code_url || invoice.upo_timestamp || invoice.direction === "issued") && <KsefBoxLinks ksef={ksef} invoice={invoice} />}
    </section>
  );
}

function PaidValue({ invoice }: { invoice: InvoiceRecord }) {
  const client = useQueryClient();
  const change = useMutation({
    mutationFn: (isPaid: boolean) => commands.setInvoicePaid(invoice.id, isPaid),
    onSuccess: () => invalidateInvoice(client, invoice.id),
    onError: (error) => {
      console.error(`Nie udało się zmienić statusu płatności faktury ${invoice.id}:`, error);
      notify.error(`Błąd zmiany statusu płatności: ${formatError(error)}`);
    },
  });
  if (invoice.is_paid) return <>Tak</>;
  return (
    <label className="inline-flex items-center gap-2">
      <input
        type="checkbox"
        checked={!!invoice.internal_is_paid}
        disabled={change.isPending}
        onChange={(event) => change.mutate(event.target.checked)}
      />
      {invoice.internal_is_paid ? "Tak" : "Nie"}
    </label>
  );
}

function AccountValue({ row, invoiceId, badge, whitelist, notListed }: {
  row: ReturnType<typeof bankRows>[number][number];
  invoiceId: number;
  badge: boolean;
  whitelist: WhitelistState;
  notListed: boolean;
}) {
  return (
    <span className="inline-flex flex-wrap items-center gap-1">
      <span className={cn("font-mono", row.inKsef && "font-medium", badge && notListed && "text-red-600 dark:text-red-400")}>{row.value}</span>
      {row.copy && <CopyButton label={row.copy.label} text={row.copy.text} alwaysVisible />}
      {row.inKsef && (
        <Tooltip text="Ten zapis rachunku trafił do faktury w KSeF">
          <span className="text-xs text-muted-foreground">(w KSeF)</span>
        </Tooltip>
      )}
      {badge && row.nrb && slots.WhitelistBadge && <slots.WhitelistBadge invoiceId={invoiceId} nrb={row.nrb} whitelist={whitelist} />}
    </span>
  );
}

type WhitelistAnswer = { availability?: string; accounts?: { nrb: string; state: string }[] };

function InvoiceDataCard({ details, whitelist }: { details: InvoiceDetails; whitelist: WhitelistState }) {
  const invoice = details.invoice;
  const answer = whitelist.data as WhitelistAnswer | undefined;
  const listed = (answer?.accounts ?? []).map((account) => account.nrb);
  const rows: Row[] = [["Data wystawienia", showDate(invoice.issue_date)]];
  const add = (term: string, value: ReactNode) => {
    if (value !== null && value !== undefined && value !== "") rows.push([term, value]);
  };
  add("Data sprzedaży", showDate(invoice.sale_date));
  add("Termin płatności", showDate(invoice.due_date));
  add("Metoda płatności", invoice.payment_method ? paymentMethodLabel(invoice.payment_method) : "");
  for (const account of bankRows(details.bank_accounts, !!invoice.use_iban)) {
    const form = invoice.direction === "received" ? badgeForm(account, listed, whitelist.loadError) : null;
    for (const row of account) {
      const badge = form !== null && row.form === form;
      const notListed =
        answer?.availability === "available" && (answer.accounts ?? []).some((entry) => entry.nrb === row.nrb && entry.state === "not_listed");
      rows.push([
        row.term,
        row.form ? <AccountValue row={row} invoiceId={invoice.id} badge={badge} whitelist={whitelist} notListed={notListed} /> : row.value,
      ]);
    }
  }
  if (invoice.is_split_payment) rows.push(["Mechanizm podzielonej płatności", "Tak"]);
  rows.push(["Zapłacona", <PaidValue invoice={invoice} />]);
  add("Data zapłaty", showDate(invoice.payment_date));
  add("Opis płatności", invoice.payment_description);
  add("Numer klienta", invoice.client_number);
  add("Nr zamówienia", invoice.order_number ? `${invoice.order_number}${invoice.order_date ? ` (${showDate(invoice.order_date)})` : ""}` : "");
  add("System", invoice.system_info);
  for (const entry of additionalDescriptions(invoice.additional_descriptions)) rows.push([entry.key, entry.value]);
  return (
    <Card title="Dane faktury">
      <Terms rows={rows} />
    </Card>
  );
}

function PartyLines({ party, copy }: { party: PartySnapshot; copy: boolean }) {
  const taxId = taxIdView(party);
  return (
    <div className="flex flex-col gap-0.5 text-sm">
      <div className="group flex items-center gap-1">
        <span className="font-medium">{party.name}</span>
        {copy && <CopyButton label="Kopiuj nazwę kontrahenta" text={party.name} />}
      </div>
      {taxId && (
        <div className="group flex items-center gap-1">
          <span>
            {taxId.prefix}
            {taxId.value}
          </span>
          {copy && <CopyButton label={taxId.copyLabel} text={taxId.copied} />}
        </div>
      )}
      {addressLines(party).map((line, index) => (
        <span key={index}>{line}</span>
      ))}
    </div>
  );
}

function PartyCard({ party, details, whitelist }: { party: PartySnapshot; received: boolean; details: InvoiceDetails; whitelist: WhitelistState }) {
  return (
    <Card title="Kontrahent">
      <PartyLines party={party} copy />
      {slots.PaymentQrBox && <slots.PaymentQrBox details={details} whitelist={whitelist} standalone={false} />}
    </Card>
  );
}

function SubjectsCard({ details }: { details: InvoiceDetails }) {
  if (details.additional_subjects.length === 0) return null;
  return (
    <Card title="Dodatkowe podmioty">
      <div className="flex flex-wrap gap-3">
        {details.additional_subjects.map((subject, index) => (
          <div key={index} className="rounded-md border border-border p-3">
            <p className="mb-1 text-xs text-muted-foreground">{subjectRoleText(subject)}</p>
            <PartyLines party={subject} copy={false} />
          </div>
        ))}
      </div>
    </Card>
  );
}

function ExchangeRateCard({ invoice }: { invoice: InvoiceRecord }) {
  if (invoice.currency_code === "PLN") return null;
  const info = invoice.exchange_rate_info;
  if (info) {
    const rows: Row[] = [
      ["Waluta", invoice.currency_code],
      ["Kurs", formatRate(info.rate)],
      ["Data kursu", formatDatePl(info.date)],
      ["Numer tabeli", info.table_no || "-"],
    ];
    if (invoice.vat_exchange_rate) rows.push(["Kurs VAT", formatRate(invoice.vat_exchange_rate)]);
    return (
      <Card title="Kurs wymiany">
        <Terms rows={rows} />
      </Card>
    );
  }
  const dashed = "rounded-lg border border-dashed border-border p-4 text-sm";
  if (invoice.ksef_status === "draft")
    return (
      <section className={dashed} data-rate="pending">
        <h2 className="mb-2 font-semibold">Kurs wymiany</h2>
        <p>Waluta: {invoice.currency_code}</p>
        <p className="text-amber-800 dark:text-amber-200">
          Kurs nie jest jeszcze znany: zostanie pobrany z NBP w tle, gdy NBP będzie dostępny. Do zatwierdzenia do wysyłki kurs jest wymagany.
        </p>
      </section>
    );
  if (invoice.nbp_rate)
    return (
      <section className={dashed}>
        <h2 className="mb-2 font-semibold">Orientacyjny kurs NBP</h2>
        <p>Waluta: {invoice.currency_code}</p>
        <p>{nbpRateLine(invoice)}</p>
      </section>
    );
  return (
    <section className={cn(dashed, "flex flex-wrap items-center gap-3")}>
      <span>Waluta: {invoice.currency_code}</span>
      <span className="text-muted-foreground">Brak orientacyjnego kursu NBP</span>
      {slots.NbpRateButton && <slots.NbpRateButton invoice={invoice} />}
    </section>
  );
}

const CORRECTING = ["VAT_CORRECTING", "ADVANCE_CORRECTING", "SETTLEMENT_CORRECTING"];

function LinkedInvoices({ details, onOpen }: { details: InvoiceDetails; onOpen: (id: number) => void }) {
  const invoice = details.invoice;
  const money = (amount: number) => formatCurrency(amount, invoice.currency_code);
  const link = "flex w-full items-center justify-between gap-3 rounded px-2 py-1 text-left text-sm hover:bg-accent";
  return (
    <>
      {invoice.invoice_type === "SETTLEMENT" && details.advance_links.length > 0 && (
        <Card title="Powiązane faktury zaliczkowe">
          {details.advance_links.map((advance) => (
            <button key={advance.advance_invoice_id} type="button" className={link} onClick={() => onOpen(advance.advance_invoice_id)}>
              <span>{advance.advance_invoice_number}</span>
              <span>{money(advance.advance_gross_total)}</span>
            </button>
          ))}
        </Card>
      )}
      {invoice.invoice_type === "ADVANCE" && details.settlement_links.length > 0 && (
        <Card title="Rozliczone w fakturach">
          {details.settlement_links.map((settlement) => (
            <button key={settlement.settlement_invoice_id} type="button" className={link} onClick={() => onOpen(settlement.settlement_invoice_id)}>
              {settlement.settlement_invoice_number || `#${settlement.settlement_invoice_id}`}
            </button>
          ))}
        </Card>
      )}
      {CORRECTING.includes(invoice.invoice_type) && (invoice.correction_reason || details.correction_links.length > 0) && (
        <Card title="Dane korekty">
          <Terms
            rows={(
              [
                ["Przyczyna korekty", invoice.correction_reason],
                ["Typ korekty", invoice.correction_type ? (CORRECTION_TYPE_LABELS[invoice.correction_type] ?? invoice.correction_type) : null],
                ["Okres korekty", invoice.correction_period],
              ] as Row[]
            ).filter(([, value]) => value)}
          />
          {details.correction_links.length > 0 && (
            <div className="mt-2">
              <p className="mb-1 text-sm text-muted-foreground">Korygowane faktury</p>
              {details.correction_links.map((original, index) => {
                const id = original.original_invoice_id;
                const content = (
                  <>
                    <span>
                      {original.original_invoice_number}
                      {!id && (
                        <Tooltip text="Faktura oryginalna nie znaleziona lokalnie">
                          <span className="ml-1 text-xs text-muted-foreground">(nie znaleziono)</span>
                        </Tooltip>
                      )}
                    </span>
                    <span className="flex items-center gap-2 text-muted-foreground">
                      {showDate(original.original_issue_date)}
                      {original.original_ksef_number && <span className="rounded bg-muted px-1 text-xs">KSeF</span>}
                    </span>
                  </>
                );
                return id ? (
                  <button key={index} type="button" className={link} onClick={() => onOpen(id)}>
                    {content}
                  </button>
                ) : (
                  <div key={index} className={cn(link, "hover:bg-transparent")}>
                    {content}
                  </div>
                );
              })}
            </div>
          )}
        </Card>
      )}
    </>
  );
}

function VatSummaryCard({ details }: { details: InvoiceDetails }) {
  const invoice = details.invoice;
  if (details.vat_summary.length === 0) return null;
  const money = (amount: number) => formatCurrency(amount, invoice.currency_code);
  return (
    <Card title="Podsumowanie VAT" className={details.payment_adjustments.length === 0 ? "min-w-96 flex-[2]" : "min-w-72 flex-1"}>
      <table className="w-full text-sm">
        <thead>
          <tr className="text-xs text-muted-foreground">
            <th className="text-left font-medium">Stawka VAT</th>
            <th className="text-right font-medium">Netto</th>
            <th className="text-right font-medium">VAT</th>
            <th className="text-right font-medium">Brutto</th>
          </tr>
        </thead>
        <tbody>
          {details.vat_summary.map((row) => (
            <tr key={row.vat_rate}>
              <td>
                <Tooltip text={vatLabel(row.vat_rate)}>
                  <span>{vatShortLabel(row.vat_rate)}</span>
                </Tooltip>
              </td>
              <td className="text-right">{money(row.net_amount)}</td>
              <td className="text-right">{money(row.vat_amount)}</td>
              <td className="text-right">{money(row.gross_amount)}</td>
            </tr>
          ))}
        </tbody>
        <tfoot>
          <tr className="border-t border-border font-semibold">
            <td>Razem</td>
            <td className="text-right">{money(invoice.net_total)}</td>
            <td className="text-right">{money(invoice.vat_total)}</td>
            <td className="text-right">
              <span className="group inline-flex items-center gap-1">
                <CopyButton label="Kopiuj kwotę brutto" text={copiedAmount(invoice.gross_total)} />
                {money(invoice.gross_total)}
              </span>
            </td>
          </tr>
        </tfoot>
      </table>
    </Card>
  );
}

function AnnotationsCard({ invoice }: { invoice: InvoiceRecord }) {
  const rows: Row[] = [];
  if (invoice.issue_place) rows.push(["Miejsce wystawienia", invoice.issue_place]);
  if (invoice.is_cash_accounting) rows.push(["Metoda kasowa", "Tak"]);
  if (invoice.is_self_billing) rows.push(["Samofakturowanie", "Tak"]);
  if (invoice.is_reverse_charge) rows.push(["Odwrotne obciążenie", "Tak"]);
  if (invoice.margin_procedure_type)
    rows.push(["Procedura marży", MARGIN_LABELS[invoice.margin_procedure_type] ?? invoice.margin_procedure_type]);
  if (rows.length === 0) return null;
  return (
    <Card title="Adnotacje">
      <Terms rows={rows} />
    </Card>
  );
}

// ------------------------------------------------------------ the action bar

function ActionBar(props: {
  actions: ActionId[];
  details: InvoiceDetails;
  ksef: KsefActions;
  downloads: Downloads;
  gate: ReturnType<typeof useKsefAccess>["gate"];
  offlinePresent: boolean;
  deleteRequest: number;
  onEdit: (id: number) => void;
  onBack: () => void;
  onCopyAsNew: (payload: unknown) => void;
  onOpenSettings: (tab?: string) => void;
}) {
  const { details, ksef, gate, onOpenSettings } = props;
  const invoice = details.invoice;
  const bar = useActionBarSpace();
  const gated = (node: ReactNode) => (
    <KsefGate gate={gate} onOpenSettings={onOpenSettings}>
      {node}
    </KsefGate>
  );
  const render = (id: ActionId): ReactNode => {
    switch (id) {
      case "download":
        return <DownloadControl downloads={props.downloads} />;
      case "email":
        return slots.EmailButton ? <slots.EmailButton details={details} /> : null;
      case "reload":
        return gated(<ReloadButton ksef={ksef} />);
      case "generate-xml":
        return <GenerateXmlButton ksef={ksef} />;
      case "finalize":
        return <FinalizeButton ksef={ksef} offlinePresent={props.offlinePresent} />;
      case "send":
        return gated(<SendButton ksef={ksef} op="send" />);
      case "unfinalize":
        return <UnfinalizeButton ksef={ksef} />;
      case "send-now":
        return gated(<SendButton ksef={ksef} op="send-now" />);
      case "payment-file":
        return slots.PaymentFileMenu ? <slots.PaymentFileMenu invoiceId={invoice.id} /> : null;
      case "edit-delete":
        return slots.EditDeleteButtons ? (
          <slots.EditDeleteButtons details={details} onEdit={props.onEdit} onBack={props.onBack} deleteRequest={props.deleteRequest} sending={ksef.sending} />
        ) : null;
      case "more":
        return slots.MoreMenu ? <slots.MoreMenu details={details} entries={moreMenu(invoice)} onCopyAsNew={props.onCopyAsNew} /> : null;
      case "attach":
        return slots.AttachButton ? <slots.AttachButton invoiceId={invoice.id} /> : null;
      case "retry":
        return gated(<RetryButton ksef={ksef} />);
    }
  };
  return (
    <div
      ref={bar}
      data-slot="action-bar"
      className="sticky bottom-0 z-10 flex flex-wrap items-center justify-end gap-2 border-t border-border bg-background/95 px-6 py-3 backdrop-blur"
    >
      {props.actions.map((id) => (
        <span key={id} data-action={id} className="contents">
          {render(id)}
        </span>
      ))}
    </div>
  );
}
