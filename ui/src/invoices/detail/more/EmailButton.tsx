// "Wyślij na email": the invoice's PDF to the contractor's address through the company's mail.

import { useQuery } from "@tanstack/react-query";
import { Mail } from "lucide-react";
import { useState } from "react";
import { commands } from "../../../shared/commands";
import { formatError } from "../../../shared/ipc";
import { notify } from "../../../shared/notify";
import { queries } from "../../../shared/queries";
import { logQueryFailure, useActiveCompanyId } from "../../../shared/queryClient";
import { Button } from "../../../shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../../../shared/ui/dialog";
import { emailLanguageLabel, emailOffered, type DetailData } from "./model";

export function EmailButton({ details }: { details: DetailData }) {
  const companyId = useActiveCompanyId();
  const smtp = useQuery(queries.smtpConfig(companyId));
  logQueryFailure(smtp.isError, smtp.error, "load SMTP config");
  const [open, setOpen] = useState(false);
  const [sending, setSending] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  if (!emailOffered(smtp.data, details.contractor)) return null;
  const contractor = details.contractor!;

  const send = async () => {
    setSending(true);
    try {
      const result = await commands.sendInvoiceEmail(details.invoice.id);
      setOpen(false);
      notify.success(`Email wysłany do ${result.recipient}`);
    } catch (error) {
      console.error("Invoice e-mail failed:", error);
      setFailure(error);
    } finally {
      setSending(false);
    }
  };

  return (
    <>
      <Button
        variant="outline"
        disabled={sending}
        onClick={() => {
          setFailure(null);
          setOpen(true);
        }}
      >
        <Mail className="size-4" aria-hidden /> {sending ? "Wysyłanie..." : "Wyślij na email"}
      </Button>
      <Dialog open={open} onOpenChange={(next) => !sending && setOpen(next)}>
        <DialogContent
          data-slot="email-dialog"
          onEscapeKeyDown={(event) => sending && event.preventDefault()}
          onInteractOutside={(event) => sending && event.preventDefault()}
        >
          <DialogTitle>Wyślij fakturę na email</DialogTitle>
          <DialogDescription>Faktura {details.invoice.invoice_number} zostanie wysłana jako PDF do:</DialogDescription>
          <div className="text-sm">
            <p>
              Odbiorca: <span className="font-medium">{contractor.email}</span>
            </p>
            <p>Język: {emailLanguageLabel(contractor.email_language)}</p>
          </div>
          {failure !== null && (
            <div role="alert" className="rounded-md border border-destructive p-3 text-sm text-destructive">
              {formatError(failure)}
            </div>
          )}
          <div className="flex justify-end gap-2">
            <Button variant="outline" disabled={sending} onClick={() => setOpen(false)}>
              Anuluj
            </Button>
            <Button disabled={sending} onClick={() => void send()}>
              <Mail className="size-4" aria-hidden /> {sending ? "Wysyłanie..." : "Wyślij"}
            </Button>
          </div>
        </DialogContent>
      </Dialog>
    </>
  );
}
