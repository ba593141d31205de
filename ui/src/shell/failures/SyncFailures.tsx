import { useQueryClient } from "@tanstack/react-query";
import { shellCommands } from "../../shared/commands";
import { notifyFailure } from "../../shared/notify";
import { refresh } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { formatStampPl } from "../../shared/texts";
import { Button } from "../../shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../../shared/ui/dialog";
import { syncFailuresDialog, useSyncFailuresDialog } from "../../stores/syncFailuresDialog";
import { GroupedFailureList } from "./FailureList";
import { isHeldFailure, SYNC_DIALOG_HINTS, syncDialogDescription } from "./failures";
import { useLastSyncReport } from "./SyncFailuresBanner";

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
