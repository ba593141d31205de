// "Z katalogu": a product of the active company becomes an invoice line.

import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { formatError } from "../../shared/ipc";
import { queries } from "../../shared/queries";
import { useActiveCompanyId } from "../../shared/queryClient";
import { formatCurrency } from "../../shared/texts";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../../shared/ui/dialog";
import { cn } from "../../shared/ui/cn";
import type { Product } from "./couplings";
import { inputClass } from "./fields";
import { vatRateLabel } from "./vatRates";

type Row = Product & { id: number; notes?: string | null };

type Props = { open: boolean; onOpenChange: (open: boolean) => void; currency: string; onPick: (product: Product) => void };

export function CataloguePicker({ open, onOpenChange, currency, onPick }: Props) {
  const [search, setSearch] = useState("");
  const companyId = useActiveCompanyId();
  const products = useQuery({ ...queries.products(companyId, search), enabled: open });
  const rows = ((products.data ?? []) as Row[]).slice();
  rows.sort((a, b) => Number((b.currency_code ?? "PLN") === currency) - Number((a.currency_code ?? "PLN") === currency));
  const close = (next: boolean) => {
    if (!next) setSearch("");
    onOpenChange(next);
  };

  return (
    <Dialog open={open} onOpenChange={close}>
      <DialogContent className="max-w-2xl">
        <DialogTitle>Wybierz produkt z katalogu</DialogTitle>
        <DialogDescription className="sr-only">Wybrany produkt zostanie dodany jako pozycja faktury.</DialogDescription>
        <input autoFocus className={inputClass} placeholder="Szukaj po nazwie lub PKWiU..." value={search} onChange={(e) => setSearch(e.currentTarget.value)} />
        <div className="max-h-96 overflow-auto">
          {products.isLoading ? (
            <p className="p-3 text-sm text-muted-foreground">Ładowanie...</p>
          ) : products.isError ? (
            <p className="p-3 text-sm text-destructive-foreground">Nie udało się załadować produktów: {formatError(products.error)}</p>
          ) : rows.length === 0 ? (
            <p className="p-3 text-sm text-muted-foreground">Brak produktów</p>
          ) : (
            <ul className="divide-y divide-border">
              {rows.map((product) => (
                <li key={product.id}>
                  <button
                    type="button"
                    className={cn("flex w-full justify-between gap-4 p-3 text-left hover:bg-accent", (product.currency_code ?? "PLN") !== currency && "opacity-50")}
                    onClick={() => {
                      onPick(product);
                      close(false);
                    }}
                  >
                    <span>
                      <span className="font-medium">{product.name}</span>
                      {product.notes && <span className="block text-xs text-muted-foreground">{product.notes}</span>}
                      {product.pkwiu && <span className="block text-xs text-muted-foreground">PKWiU: {product.pkwiu}</span>}
                    </span>
                    <span className="text-right text-sm">
                      {formatCurrency(product.unit_net_price ?? 0, product.currency_code || "PLN")}
                      <span className="block text-xs text-muted-foreground">
                        {[product.unit || "szt.", vatRateLabel(product.vat_rate ?? "")].join(" · ")}
                      </span>
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      </DialogContent>
    </Dialog>
  );
}
