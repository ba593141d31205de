// "Pobierz kurs NBP" in the exchange-rate card of a foreign invoice without any rate.

import { useQueryClient } from "@tanstack/react-query";
import { Download, Loader2 } from "lucide-react";
import { useState } from "react";
import { Button } from "../../../shared/ui/button";
import { fetchNbpRate } from "./actions";
import type { DetailInvoice } from "./model";

export function NbpRateButton({ invoice }: { invoice: DetailInvoice }) {
  const client = useQueryClient();
  const [running, setRunning] = useState(false);
  if (invoice.currency_code === "PLN" || invoice.exchange_rate_info || invoice.nbp_rate != null) return null;
  return (
    <Button
      variant="outline"
      className="h-8"
      disabled={running}
      onClick={() => {
        setRunning(true);
        void fetchNbpRate(client, invoice.id, invoice.currency_code, invoice.issue_date).finally(() => setRunning(false));
      }}
    >
      {running ? <Loader2 className="size-4 animate-spin" aria-hidden /> : <Download className="size-4" aria-hidden />}
      Pobierz kurs NBP
    </Button>
  );
}
