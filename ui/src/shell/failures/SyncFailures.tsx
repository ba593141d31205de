import { useQuery, useQueryClient } from "@tanstack/react-query";
import { TriangleAlert } from "lucide-react";
import { shellCommands } from "../../shared/commands";
import { notifyFailure } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { logQueryFailure, refresh, useActiveCompanyId } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { formatStampPl } from "../../shared/texts";
import { Button } from "../../shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../../shared/ui/dialog";
import { syncFailuresDialog, useSyncFailuresDialog } from "../../stores/syncFailuresDialog";
import { GroupedFailureList } from "./FailureList";
import { isHeldFailure, SYNC_DIALOG_HINTS, syncBannerLine, syncDialogDescription, type LastSyncReport } from "./failures";

function useLastSyncReport() {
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

export function SyncFailuresDialog() {
  const open = useSyncFailuresDialog((state) => state.open);
  const report = useLastSyncReport();
  const client = useQueryClient();
  const stamp = report ? formatStampPl(report.synced_at) : "";
  const hide = async (fileName: string) => {
    try {
      await shellCommands.dismissHeldFailure(fileName);
      await refresh(client, queryKeys.ksefLastSyncFailures);
    } catch (error) {
      notifyFailure("Nie udało się ukryć dokumentu", error);
    }
  };
  return (
    <Dialog open={open} onOpenChange={(next) => !next && syncFailuresDialog.getState().closeDialog()}>
      <DialogContent className="max-w-2xl">
        <DialogTitle>Problemy z ostatniej synchronizacji KSeF</DialogTitle>
        <DialogDescription>{syncDialogDescription(report, stamp)}</DialogDescription>
        <div className="max-h-[60vh] overflow-y-auto pr-1">
          {report && report.failures.length === 0 && <p className="text-sm">Ostatnia synchronizacja pobrała wszystkie dokumenty.</p>}
          {report && report.failures.length > 0 && (
            <GroupedFailureList
              failures={report.failures}
              hints={SYNC_DIALOG_HINTS}
              extra={(record) =>
                isHeldFailure(record) ? (
                  <Button variant="ghost" className="h-7 px-2 text-xs" onClick={() => void hide(record.file_name!)}>
                    Ukryj
                  </Button>
                ) : null
              }
            />
          )}
        </div>
        <div className="flex justify-end">
          <Button variant="outline" onClick={() => syncFailuresDialog.getState().closeDialog()}>
            Zamknij
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}
