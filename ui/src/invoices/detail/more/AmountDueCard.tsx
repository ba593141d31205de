// "Rozliczenie": the payment adjustments and what is left to pay.

import { formatCurrency } from "../../../shared/texts";
import { adjustmentSign, amountDue, copiedAmount, dueLabel, showsSettlement, type DetailData } from "./model";
import { CopyValue } from "./parts/Copy";

export function AmountDueCard({ details }: { details: DetailData }) {
  if (!showsSettlement(details)) return null;
  const currency = details.invoice.currency_code;
  const due = amountDue(details.invoice);
  return (
    <section className="rounded-lg border border-border bg-card p-4" data-slot="settlement-card">
      <h2 className="mb-2 font-semibold">Rozliczenie</h2>
      <table className="w-full text-sm">
        <thead className="text-muted-foreground">
          <tr>
            <th className="py-1 text-left font-normal">Powód</th>
            <th className="py-1 text-right font-normal">Kwota</th>
          </tr>
        </thead>
        <tbody>
          {details.payment_adjustments.map((adjustment, index) => (
            <tr key={index} className="border-t border-border">
              <td className="py-1 break-words">{adjustment.reason}</td>
              <td className="py-1 text-right whitespace-nowrap">
                {adjustmentSign(adjustment.kind)}
                {formatCurrency(adjustment.amount, currency)}
              </td>
            </tr>
          ))}
        </tbody>
        <tfoot>
          <tr className="border-t border-border font-semibold">
            <td className="py-1">{dueLabel(due)}</td>
            <td className="py-1 text-right">
              <span className="inline-flex items-center gap-1" data-slot="amount-due">
                <CopyValue label="Kopiuj kwotę do zapłaty" text={copiedAmount(Math.abs(due))} />
                {formatCurrency(Math.abs(due), currency)}
              </span>
            </td>
          </tr>
        </tfoot>
      </table>
    </section>
  );
}
