// The payment QR code of a received unpaid PLN invoice, with the account, title and amount to
// copy; the picture is held back while the white list speaks against the account.

import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { errorCode } from "../../../shared/ipc";
import { queries } from "../../../shared/queries";
import { logQueryFailure } from "../../../shared/queryClient";
import { formatAccountNumber, formatCurrency } from "../../../shared/texts";
import { Button } from "../../../shared/ui/button";
import { cn } from "../../../shared/ui/cn";
import { copiedAmount, digitsOnly, qrOffered, qrWarning, shownAnywayKey, type DetailData, type WhitelistState } from "./model";
import { CopyValue } from "./parts/Copy";
import { WhitelistBadge } from "./WhitelistBadge";

type PaymentQr = {
  qr: { png_base64: string; payload: string; manual_amount: boolean };
  nrb: string;
  amount_grosze: number;
  recipient: string;
  title: string;
};

type Props = { details: DetailData; whitelist: WhitelistState; standalone: boolean };

export function PaymentQrBox(props: Props) {
  if (!qrOffered(props.details.invoice)) return null;
  return <QrBox {...props} />;
}

function QrBox({ details, whitelist, standalone }: Props) {
  const invoiceId = details.invoice.id;
  const query = useQuery({ ...queries.paymentQr(invoiceId), placeholderData: keepPreviousData });
  const missingAccount = query.isError && errorCode(query.error) === "NO_BANK_ACCOUNT";
  logQueryFailure(query.isError && !missingAccount, query.error, "load payment QR");
  const [shownAnyway, setShownAnyway] = useState<Set<string>>(new Set());

  const frame = (children: React.ReactNode) => (
    <div className={cn(standalone ? "rounded-lg border border-border bg-card p-4" : "mt-3 border-t border-border pt-3")} data-slot="payment-qr">
      {children}
    </div>
  );
  if (missingAccount) return frame(<p className="text-sm text-muted-foreground">Zapłać QR-em: brak numeru konta na fakturze.</p>);
  const qr = query.data as PaymentQr | undefined;
  if (query.isError || !qr) return null;

  const grouped = formatAccountNumber(qr.nrb);
  const reason = qrWarning(whitelist, qr.nrb);
  const key = reason ? shownAnywayKey(invoiceId, qr.nrb, reason) : null;
  const showPicture = key === null || shownAnyway.has(key);
  const amount = qr.amount_grosze / 100;
  const showBadge = whitelist.data !== undefined || whitelist.loadError;
  const groups = grouped.split(" ");

  return frame(
    <>
      <h3 className="mb-2 text-sm font-semibold">Zapłać QR-em w aplikacji banku</h3>
      <div className="flex flex-wrap items-start gap-4">
        {showPicture ? (
          <img
            src={`data:image/png;base64,${qr.qr.png_base64}`}
            width={144}
            height={144}
            className="bg-white"
            alt={`Kod QR płatności: ${grouped}`}
          />
        ) : (
          <div
            className={cn(
              "flex w-36 flex-col gap-2 rounded-md border p-2 text-xs",
              reason === "not_listed"
                ? "border-red-300 bg-red-50 text-red-800 dark:border-red-800 dark:bg-red-950 dark:text-red-300"
                : "border-amber-300 bg-amber-50 text-amber-800 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-300",
            )}
            data-slot="qr-warning"
          >
            <p>{reason === "not_listed" ? "Rachunku nie ma na białej liście VAT" : "Nie udało się sprawdzić białej listy VAT"}</p>
            <Button variant="outline" className="h-7 px-2 text-xs" onClick={() => setShownAnyway((current) => new Set(current).add(key!))}>
              Pokaż mimo to
            </Button>
          </div>
        )}
        <dl className="grid min-w-0 flex-1 grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-sm">
          <dt className="text-muted-foreground">Rachunek</dt>
          <dd className="flex flex-wrap items-center gap-x-1">
            <span className="font-mono">{groups.slice(0, -1).join(" ")}</span>
            <span className="inline-flex items-center gap-1 whitespace-nowrap">
              <span className="font-mono">{groups[groups.length - 1]}</span>
              <CopyValue label="Kopiuj numer konta" text={digitsOnly(qr.nrb)} />
              {showBadge && <WhitelistBadge invoiceId={invoiceId} nrb={qr.nrb} whitelist={whitelist} />}
            </span>
          </dd>
          <dt className="text-muted-foreground">Tytuł</dt>
          <dd className="flex items-center gap-1">
            <span>{qr.title}</span>
            <CopyValue label="Kopiuj tytuł przelewu" text={qr.title} />
          </dd>
          <dt className="text-muted-foreground">Kwota</dt>
          <dd className="flex flex-wrap items-center gap-1">
            <span>{formatCurrency(amount, "PLN")}</span>
            <CopyValue label="Kopiuj kwotę" text={copiedAmount(amount)} />
            {qr.qr.manual_amount && (
              <span className="w-full text-xs text-amber-700 dark:text-amber-400">
                Kwota przekracza limit kodu QR — wpisz ją ręcznie w aplikacji banku.
              </span>
            )}
          </dd>
        </dl>
      </div>
    </>,
  );
}
