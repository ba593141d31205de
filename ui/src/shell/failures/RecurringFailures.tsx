import { CircleAlert, TriangleAlert } from "lucide-react";
import { useActiveCompanyId } from "../../shared/queryClient";
import { formatDateTimePl } from "../../shared/texts";
import { Button } from "../../shared/ui/button";
import { cn } from "../../shared/ui/cn";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../../shared/ui/dialog";
import { recurringRunStore, useRecurringRuns } from "../recurringRunStore";
import { TechnicalDetails } from "./FailureList";
import {
  failedScheduleTitle,
  RECURRING_STATUS_BADGES,
  recurringBannerLine,
  recurringDialogDescription,
  recurringDialogEmptyText,
  recurringErrorBannerLine,
} from "./failures";

// At the top of the recurring-schedules list, for the active company.
export function RecurringRunBanner() {
  const cid = useActiveCompanyId();
  const run = useRecurringRuns((state) => (cid === undefined ? undefined : state.lastRunByCompany[cid]));
  const error = useRecurringRuns((state) => (cid === undefined ? undefined : state.lastErrorByCompany[cid]));
  if (cid === undefined) return null;
  if (error)
    return (
      <div role="alert" className="flex gap-3 rounded-md border border-red-300 bg-red-50 p-3 text-sm text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-200">
        <CircleAlert className="mt-0.5 size-4 shrink-0" aria-hidden />
        <div className="flex-1">
          <p className="font-medium">Przebieg faktur cyklicznych nie powiódł się</p>
          <p>{recurringErrorBannerLine(formatDateTimePl(error.receivedAt), error.error.message)}</p>
          <TechnicalDetails text={error.error.details} />
        </div>
      </div>
    );
  if (!run || run.report.failed.length === 0) return null;
  return (
    <div role="status" className="flex items-start gap-3 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-200">
      <TriangleAlert className="mt-0.5 size-4 shrink-0" aria-hidden />
      <div className="flex-1">
        <p className="font-medium">Nie wszystkie faktury cykliczne powstały</p>
        <p>{recurringBannerLine(run.report.failed.length)}</p>
      </div>
      <Button variant="outline" className="h-8" onClick={() => recurringRunStore.getState().openDialog(cid)}>
        Pokaż szczegóły
      </Button>
    </div>
  );
}

export function RecurringFailuresDialog() {
  const open = useRecurringRuns((state) => state.open);
  const companyId = useRecurringRuns((state) => state.dialogCompanyId);
  const run = useRecurringRuns((state) => (companyId === null ? undefined : state.lastRunByCompany[companyId]));
  const close = () => recurringRunStore.getState().closeDialog();
  const failed = run?.report.failed ?? [];
  return (
    <Dialog open={open} onOpenChange={(next) => !next && close()}>
      <DialogContent className="max-w-xl">
        <DialogTitle>Harmonogramy bez faktury</DialogTitle>
        <DialogDescription>
          {recurringDialogDescription(
            run && { receivedAt: run.receivedAt, generated: run.report.generated.length },
            run ? formatDateTimePl(run.receivedAt) : "",
          )}
        </DialogDescription>
        {run && failed.length === 0 && <p className="text-sm">{recurringDialogEmptyText(run.report.generated.length)}</p>}
        {failed.length > 0 && (
          <ul aria-label="Harmonogramy bez faktury" className="max-h-[60vh] space-y-2 overflow-y-auto">
            {failed.map((schedule) => (
              <li key={schedule.recurring_id} className="rounded-md border border-border p-3 text-sm">
                <p className="font-medium">{failedScheduleTitle(schedule)}</p>
                <p>Przyczyna: {schedule.error || "nieznany powód"}</p>
              </li>
            ))}
          </ul>
        )}
        <div className="flex justify-end">
          <Button variant="outline" onClick={close}>
            Zamknij
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}

export function RecurringStatusBadge({ status }: { status: string }) {
  const badge = RECURRING_STATUS_BADGES[status as keyof typeof RECURRING_STATUS_BADGES];
  return (
    <span className={cn("inline-flex rounded-full px-2 py-0.5 text-xs font-medium", badge?.className ?? RECURRING_STATUS_BADGES.completed.className)}>
      {badge?.label ?? status}
    </span>
  );
}
