import { useQuery } from "@tanstack/react-query";
import { TriangleAlert } from "lucide-react";
import { queries } from "../shared/queries";
import { logQueryFailure, useActiveCompanyId } from "../shared/queryClient";
import { Button } from "../shared/ui/button";

// The ending both send-queue blocker banners share (the shell's and the invoice detail's).
export const BLOCKER_RESUMES = "Po uzupełnieniu danych wysyłka ruszy sama przy następnej synchronizacji z KSeF.";

export type SendQueueBlocker = { reason: string; recorded_at?: string } | null;

// Above every page while the active company's send queue waits for its company data.
export function SendQueueBlockerBanner({ onOpenCompany }: { onOpenCompany: () => void }) {
  const cid = useActiveCompanyId();
  const blocker = useQuery({ ...queries.ksefSendQueueBlocker(cid) });
  logQueryFailure(blocker.isError, blocker.error, "load send queue blocker");
  const data = (cid === undefined ? null : (blocker.data ?? null)) as SendQueueBlocker;
  if (!data) return null;
  return (
    <div
      role="status"
      data-slot="send-queue-blocker"
      className="flex items-start gap-3 border-b border-amber-300 bg-amber-50 px-4 py-3 text-sm text-amber-900 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-200"
    >
      <TriangleAlert className="mt-0.5 size-4 shrink-0" aria-hidden />
      <div className="flex-1">
        <p className="font-semibold">Dokumenty "Do wysłania" czekają na uzupełnienie danych firmy</p>
        <p>
          {data.reason} {BLOCKER_RESUMES}
        </p>
      </div>
      <Button variant="outline" className="h-8" onClick={onOpenCompany}>
        Otwórz dane firmy
      </Button>
    </div>
  );
}
