import { useQuery } from "@tanstack/react-query";
import { ChevronLeft, ChevronRight, FilePlus2, Loader2, RefreshCw, Settings2, Terminal, UserPlus } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { twJoin } from "tailwind-merge";
import { listen } from "../shared/ipc";
import { notify } from "../shared/notify";
import { queries } from "../shared/queries";
import { logQueryFailure, useActiveCompanyId } from "../shared/queryClient";
import { formatCurrency } from "../shared/texts";
import { Button } from "../shared/ui/button";
import { invoiceDisplayStore } from "../stores/invoiceDisplayStore";
import { useKsefBusy } from "../stores/ksefStore";
import { navigateToSettings, shellOps } from "../shell/ops";
import { shellStore } from "../shell/shellStore";
import {
  COUNTER_CARDS,
  formatTodayHeader,
  ksefButton,
  missingRateFootnote,
  monthKey,
  MONTHS_NOMINATIVE,
  offersCliInstall,
  shiftMonth,
  type Card,
  type CliStatus,
  type CurrencyRow,
  type MonthlySummary,
  type Stats,
  type SyncProgress,
  type YearMonth,
} from "./dashboard";

// A counter card opens the invoice list filtered as the card says.
export function openCardList(card: Card): void {
  const display = invoiceDisplayStore.getState();
  display.setDirection(card.direction);
  display.setStatusFilter(card.statusFilter);
  shellStore.getState().restartInvoices();
  shellOps.showPage("invoices");
}

// The cards' classes are joined, not merged: none holds two classes of one group (the class
// merger is then not needed for the first screen).
function CounterCards({ stats, failed }: { stats: Stats | undefined; failed: boolean }) {
  return (
    <div className="stagger grid grid-cols-2 gap-3 lg:grid-cols-4">
      {COUNTER_CARDS.map((card) => {
        const value = stats?.[card.field] ?? 0;
        const warn = card.warnAbove0 && value > 0;
        return (
          <div
            key={card.field}
            role="button"
            tabIndex={0}
            data-card={card.field}
            onClick={() => openCardList(card)}
            onKeyDown={(event) => {
              if (event.key === "Enter" || event.key === " ") {
                event.preventDefault();
                openCardList(card);
              }
            }}
            className={twJoin(
              "cursor-pointer rounded-lg border bg-card p-4 shadow-xs transition-colors hover:bg-accent focus:ring-2 focus:ring-ring focus:outline-none",
              failed ? "border-destructive" : warn ? "border-amber-400 dark:border-amber-700" : "border-border",
            )}
          >
            <p className="text-sm text-muted-foreground">{card.label}</p>
            <p data-slot="card-value" className={twJoin("mt-1 text-3xl font-semibold", warn && !failed && "text-warning-foreground")}>
              {failed ? "–" : value}
            </p>
          </div>
        );
      })}
    </div>
  );
}

function KsefAction() {
  const environment = useQuery(queries.currentEnvironment()).data;
  const certificate = useQuery({ ...queries.ksefCertificateStatus("authentication", environment) });
  const token = useQuery({ ...queries.ksefTokenStatus(environment) });
  logQueryFailure(certificate.isError, certificate.error, "load KSeF certificate status");
  const busy = useKsefBusy();
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<SyncProgress>(null);
  const button = ksefButton({
    certificate: certificate.isError ? "error" : certificate.isPending ? "pending" : (certificate.data as { has_certificate?: boolean }),
    token: token.data as { has_token?: boolean } | undefined,
    ownSyncRunning: running,
    progress,
    busy,
  });

  const synchronise = async () => {
    setRunning(true);
    let stop: (() => void) | undefined;
    try {
      stop = await listen("ksef:sync-progress", ({ payload }) => setProgress(payload as SyncProgress));
    } catch (error) {
      console.error("Failed to follow the synchronisation progress:", error);
      notify.warning("Nie można zarejestrować nasłuchiwania postępu. Uruchom ponownie aplikację.");
    }
    try {
      await shellOps.runSync({ nothingNew: "—", failurePrefix: "Synchronizacja nie powiodła się: " });
    } finally {
      stop?.();
      setProgress(null);
      setRunning(false);
    }
  };

  if (button.kind === "configure")
    return (
      <Button variant="outline" onClick={() => navigateToSettings("ksef")}>
        <Settings2 className="size-4" aria-hidden />
        {button.text}
      </Button>
    );
  if (button.kind !== "sync")
    return (
      <Button variant="outline" disabled>
        {button.kind === "checking" && <Loader2 className="size-4 animate-spin" aria-hidden />}
        {button.text}
      </Button>
    );
  return (
    <Button variant="outline" data-slot="dashboard-sync" disabled={button.disabled} onClick={() => void synchronise()}>
      {button.spinner ? <Loader2 className="size-4 animate-spin" aria-hidden /> : <RefreshCw className="size-4" aria-hidden />}
      {button.text}
    </Button>
  );
}

function QuickActions() {
  const cli = useQuery({ ...queries.cliStatus() });
  return (
    <section className="space-y-3">
      <h2 className="text-lg font-semibold">Szybkie akcje</h2>
      <div className="flex flex-wrap gap-2">
        <Button onClick={() => shellOps.showPage("invoice-create")}>
          <FilePlus2 className="size-4" aria-hidden />
          Nowa faktura
        </Button>
        <Button variant="outline" onClick={() => shellOps.openContractorForm()}>
          <UserPlus className="size-4" aria-hidden />
          Dodaj kontrahenta
        </Button>
        <KsefAction />
        {offersCliInstall(cli.data as CliStatus | undefined) && (
          <Button variant="outline" onClick={() => navigateToSettings("cli")}>
            <Terminal className="size-4" aria-hidden />
            Zainstaluj CLI
          </Button>
        )}
      </div>
    </section>
  );
}

function CurrencyTable({ title, rows }: { title: string; rows: CurrencyRow[] }) {
  if (rows.length === 0) return null;
  return (
    <table className="w-full text-sm" aria-label={title}>
      <thead>
        <tr className="border-b border-border text-left text-muted-foreground">
          <th className="py-1.5 font-medium">{title}</th>
          <th className="py-1.5 text-right font-medium">Netto</th>
          <th className="py-1.5 text-right font-medium">VAT</th>
          <th className="py-1.5 text-right font-medium">Brutto</th>
          <th className="py-1.5 text-right font-medium">~Brutto PLN</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((row) => (
          <tr key={row.currency_code} className="border-b border-border/60">
            <td className="py-1.5 font-medium">{row.currency_code}</td>
            <td className="py-1.5 text-right tabular-nums">{formatCurrency(row.net_total, row.currency_code)}</td>
            <td className="py-1.5 text-right tabular-nums">{formatCurrency(row.vat_total, row.currency_code)}</td>
            <td className="py-1.5 text-right tabular-nums">{formatCurrency(row.gross_total, row.currency_code)}</td>
            <td className="py-1.5 text-right tabular-nums">
              {row.gross_pln === null || row.gross_pln === undefined ? "brak kursu" : formatCurrency(row.gross_pln, "PLN")}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function SummaryCard({ label, amount, failed, footnote }: { label: string; amount: number; failed: boolean; footnote: string | null }) {
  return (
    <div className="rounded-lg border border-border bg-card p-4">
      <p className="text-sm text-muted-foreground">{label}</p>
      <p className="mt-1 text-2xl font-semibold tabular-nums">{failed ? "–" : formatCurrency(amount, "PLN")}</p>
      {footnote && <p className="mt-1 text-xs text-muted-foreground">{footnote}</p>}
    </div>
  );
}

function AmountSummary({ cid }: { cid: number | undefined }) {
  const [month, setMonth] = useState<YearMonth>(() => {
    const today = new Date();
    return { year: today.getFullYear(), month: today.getMonth() + 1 };
  });
  const summary = useQuery({ ...queries.monthlySummary(cid, month.year, month.month) });
  useEffect(() => {
    if (summary.isError) console.error("Monthly summary query failed:", summary.error);
  }, [summary.isError, summary.error]);
  const data = summary.data as MonthlySummary | undefined;
  const failed = summary.isError;
  return (
    <section className="space-y-3">
      <div className="flex items-center gap-3">
        <h2 className="text-lg font-semibold">Podsumowanie kwotowe</h2>
        <div className="flex items-center gap-1">
          <button
            type="button"
            className="inline-flex size-8 items-center justify-center rounded-md hover:bg-accent"
            aria-label="Poprzedni miesiąc"
            onClick={() => setMonth((now) => shiftMonth(now, -1))}
          >
            <ChevronLeft className="size-4" aria-hidden />
          </button>
          <span data-slot="summary-month" className="min-w-32 text-center text-sm font-medium">
            {MONTHS_NOMINATIVE[month.month - 1]} {month.year}
          </span>
          <button
            type="button"
            className="inline-flex size-8 items-center justify-center rounded-md hover:bg-accent"
            aria-label="Następny miesiąc"
            onClick={() => setMonth((now) => shiftMonth(now, 1))}
          >
            <ChevronRight className="size-4" aria-hidden />
          </button>
        </div>
      </div>
      <div className="grid gap-3 md:grid-cols-2">
        <SummaryCard
          label="Wystawione brutto (~PLN)"
          amount={data?.issued_gross_pln ?? 0}
          failed={failed}
          footnote={data ? missingRateFootnote(data.issued_by_currency, data.issued_missing_rate_count) : null}
        />
        <SummaryCard
          label="Otrzymane brutto (~PLN)"
          amount={data?.received_gross_pln ?? 0}
          failed={failed}
          footnote={data ? missingRateFootnote(data.received_by_currency, data.received_missing_rate_count) : null}
        />
      </div>
      {data && (
        <div className="space-y-4">
          <CurrencyTable title="Wystawione" rows={data.issued_by_currency ?? []} />
          <CurrencyTable title="Otrzymane" rows={data.received_by_currency ?? []} />
        </div>
      )}
    </section>
  );
}

export function DashboardPage() {
  const cid = useActiveCompanyId();
  const today = useRef(new Date()).current;
  const stats = useQuery({ ...queries.dashboardStats(cid, monthKey(today)) });
  logQueryFailure(stats.isError, stats.error, "load dashboard stats");
  const header = useMemo(() => formatTodayHeader(today), [today]);
  return (
    <div className="mx-auto max-w-5xl space-y-8 p-6">
      <h1 className="text-2xl font-semibold">
        Pulpit <span className="text-base font-normal text-muted-foreground">— {header}</span>
      </h1>
      <CounterCards stats={stats.data as Stats | undefined} failed={stats.isError} />
      <QuickActions />
      <AmountSummary cid={cid} />
    </div>
  );
}
