// KSeF refused a company's login data and its background work stopped: what happened, what
// it means, the refusal's own text and the way to resume.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import { AlertTriangle } from "lucide-react";
import { commands } from "../../shared/commands";
import { formatError } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { refresh } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { credentialErrorConsequence, credentialErrorLabels, type CredentialErrorKind } from "../../shared/texts";
import { Button } from "../../shared/ui/button";
import { StatusBox } from "../../parties/controls";

type Props = { companyId: number; error: unknown };

const KINDS = Object.keys(credentialErrorLabels) as CredentialErrorKind[];

export function CredentialErrorBanner({ companyId, error }: Props) {
  const client = useQueryClient();
  const retry = useMutation({
    mutationFn: () => commands.retryCompanyBackgroundWork(companyId),
    onSuccess: () => {
      notify.success("Blokada zdjęta. Firma wróci do pracy w tle przy następnej synchronizacji.");
      void refresh(client, queryKeys.backgroundStates);
    },
    onError: (failure) => notify.error(formatError(failure)),
  });
  const record = (error ?? {}) as { kind?: unknown; message?: unknown };
  const kind: CredentialErrorKind = KINDS.includes(record.kind as CredentialErrorKind)
    ? (record.kind as CredentialErrorKind)
    : "blocked";
  return (
    <StatusBox tone="warning" className="flex gap-3" data-banner="credential-error">
      <AlertTriangle className="mt-0.5 size-4 shrink-0" />
      <div className="flex flex-col gap-1">
        <strong>{credentialErrorLabels[kind]}</strong>
        <span>{credentialErrorConsequence(kind)}</span>
        {typeof record.message === "string" && <span className="text-xs opacity-80">{record.message}</span>}
        <div>
          <Button variant="outline" className="mt-1 h-8" disabled={retry.isPending} onClick={() => retry.mutate()}>
            Spróbuj ponownie
          </Button>
        </div>
      </div>
    </StatusBox>
  );
}
