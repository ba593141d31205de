import { useQuery } from "@tanstack/react-query";
import { TriangleAlert } from "lucide-react";
import { queries } from "../../shared/queries";
import { logQueryFailure, useActiveCompanyId } from "../../shared/queryClient";
import { formatStampPl } from "../../shared/texts";
import { Button } from "../../shared/ui/button";
import { syncFailuresDialog } from "../../stores/syncFailuresDialog";
import { syncBannerLine, type LastSyncReport } from "./failures";

export function useLastSyncReport() {
  const cid = useActiveCompanyId();
  const query = useQuery({ ...queries.ksefLastSyncFailures(cid) });
  logQueryFailure(query.isError, query.error, "load last sync failures");
  return (query.data ?? null) as LastSyncReport;
}

// Above every page while the last synchronisation left documents behind.
export function SyncFailuresBanner() {
  const report = useLastSyncReport();
  if (!report || report.failures.length === 0) return null;
  return (
    <div role="status" className="flex items-start gap-3 border-b border-amber-300 bg-amber-50 px-4 py-3 text-sm text-amber-900 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-200">
      <TriangleAlert className="mt-0.5 size-4 shrink-0" aria-hidden />
      <div className="flex-1">
        <p className="font-medium">Nie wszystkie dokumenty z KSeF zostały pobrane</p>
        <p>{syncBannerLine(report, formatStampPl(report.synced_at))}</p>
      </div>
      <Button variant="outline" className="h-8" onClick={() => syncFailuresDialog.getState().openDialog()}>
        Pokaż szczegóły
      </Button>
    </div>
  );
}
