// The send-queue blocker banner of a ready invoice's detail (the shell has its own above every
// page) and the notice of other invoices of the year with the same number.

import { useQuery } from "@tanstack/react-query";
import { AlertTriangle } from "lucide-react";
import { queries } from "../../shared/queries";
import { logQueryFailure, useActiveCompanyId } from "../../shared/queryClient";
import { Button } from "../../shared/ui/button";
import {
  activeBlocker,
  blockerText,
  clashView,
  CLASH_CHECK_FAILED,
  CLASH_EXPLANATION,
  DETAIL_BLOCKER_TITLE,
  type NumberClash,
} from "./bannerTexts";

const AMBER_BOX =
  "flex items-start gap-3 rounded-md border border-amber-300 bg-amber-50 px-4 py-3 text-sm text-amber-900 dark:border-amber-800 dark:bg-amber-950/60 dark:text-amber-200";

// The active company's blocker; not asked without a company.
export function useSendQueueBlocker(): { reason: string } | null {
  const companyId = useActiveCompanyId();
  const query = useQuery(queries.ksefSendQueueBlocker(companyId));
  logQueryFailure(query.isError, query.error, "load send queue blocker");
  return companyId === undefined ? null : activeBlocker(query.data);
}

// On the detail of a ready-to-send invoice.
export function DetailBlockerBanner() {
  const blocker = useSendQueueBlocker();
  if (!blocker) return null;
  return (
    <div role="status" data-slot="detail-blocker-banner" className={AMBER_BOX}>
      <AlertTriangle className="mt-0.5 size-4 shrink-0" aria-hidden />
      <div>
        <p className="font-semibold">{DETAIL_BLOCKER_TITLE}</p>
        <p>{blockerText(blocker)}</p>
      </div>
    </div>
  );
}

export function NumberClashNotice({ invoiceId, enabled, onOpen }: { invoiceId: number; enabled: boolean; onOpen: (id: number) => void }) {
  const query = useQuery({ ...queries.numberClashes(invoiceId), enabled });
  logQueryFailure(query.isError, query.error, "check invoice number clashes");
  const view = clashView(enabled, query.isError, query.data as NumberClash[] | undefined);
  if (view.kind === "nothing") return null;
  if (view.kind === "failed")
    return (
      <p data-slot="number-clash-failed" className="text-sm text-amber-700 dark:text-amber-400">
        {CLASH_CHECK_FAILED}
      </p>
    );
  return (
    <div role="status" data-slot="number-clash-notice" className={AMBER_BOX}>
      <AlertTriangle className="mt-0.5 size-4 shrink-0" aria-hidden />
      <div className="flex-1">
        <p className="font-semibold">{view.title}</p>
        <p>{CLASH_EXPLANATION}</p>
        <ul className="mt-2 flex flex-col gap-1">
          {view.rows.map((row) => (
            <li key={row.id} className="flex flex-wrap items-center gap-2">
              <strong>{row.number}</strong>
              <span>{row.date}</span>
              {row.contractor && <span>{row.contractor}</span>}
              <span className="text-xs">{row.status}</span>
              <Button variant="outline" className="ml-auto h-7 px-2 text-xs" aria-label={row.openLabel} onClick={() => onOpen(row.id)}>
                Otwórz
              </Button>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
