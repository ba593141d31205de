// One certificate of the active company: its status line, the upload dialog and the delete.
// The PEM texts and the key's password live only in the open dialog: never logged, never in a
// toast, dropped when it closes.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { commands } from "../../shared/commands";
import { errorCode, formatError } from "../../shared/ipc";
import { notify, notifyFailure } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { logQueryFailure, refresh } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { Button } from "../../shared/ui/button";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../../shared/ui/dialog";
import { inputClass, Label, StatusBox } from "../../parties/controls";
import {
  CERTIFICATE_KINDS,
  certificateCheckFailureText,
  certificateLine,
  readUpload,
  UploadRefusal,
  type CertificateStatus,
  type CertificateType,
} from "./ksefRules";

function UploadDialog({ type, open, onClose }: { type: CertificateType; open: boolean; onClose: () => void }) {
  const client = useQueryClient();
  const label = CERTIFICATE_KINDS[type].label;
  const [certificate, setCertificate] = useState<File | null>(null);
  const [key, setKey] = useState<File | null>(null);
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  // Remounting the file inputs empties them.
  const [generation, setGeneration] = useState(0);

  const clear = () => {
    setCertificate(null);
    setKey(null);
    setPassword("");
    setError(null);
    setGeneration((n) => n + 1);
  };
  const close = () => {
    clear();
    onClose();
  };
  const upload = useMutation({
    mutationFn: async () => {
      const texts = await readUpload({ certificate, key, password });
      await commands.ksefUploadCertificate({ ...texts, keyPassword: password, certificateType: type });
    },
    onSuccess: () => {
      void refresh(client, queryKeys.ksefCertificateStatus(type));
      notify.success(`${label} został dodany`);
      close();
    },
    onError: (failure) => {
      if (!(failure instanceof UploadRefusal)) console.error(`Failed to upload ${type} certificate`);
      setError(formatError(failure));
    },
  });
  const ready = certificate !== null && key !== null && password !== "" && !upload.isPending;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (ready) upload.mutate();
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !next && !upload.isPending && close()}>
      <DialogContent data-dialog="certificate-upload" data-certificate-type={type}>
        <DialogTitle>Dodaj {label.toLowerCase()}</DialogTitle>
        <DialogDescription>Wgraj pliki certyfikatu (.crt) i klucza prywatnego (.key) pobrane z portalu KSeF.</DialogDescription>
        <form className="grid gap-3" onSubmit={submit} key={generation}>
          <div className="grid gap-1.5">
            <Label htmlFor={`cert-file-${type}`}>Plik certyfikatu (.crt)</Label>
            <input
              id={`cert-file-${type}`}
              type="file"
              accept=".crt,.cer"
              className={inputClass}
              onChange={(event) => setCertificate(event.target.files?.[0] ?? null)}
            />
          </div>
          <div className="grid gap-1.5">
            <Label htmlFor={`key-file-${type}`}>Plik klucza prywatnego (.key)</Label>
            <input
              id={`key-file-${type}`}
              type="file"
              accept=".key"
              className={inputClass}
              onChange={(event) => setKey(event.target.files?.[0] ?? null)}
            />
          </div>
          <div className="grid gap-1.5">
            <Label htmlFor={`key-password-${type}`}>Hasło do klucza prywatnego</Label>
            <input
              id={`key-password-${type}`}
              type="password"
              autoComplete="off"
              className={inputClass}
              placeholder="Hasło podane przy generowaniu certyfikatu"
              value={password}
              onChange={(event) => setPassword(event.target.value)}
            />
          </div>
          {error && (
            <StatusBox tone="error" data-upload-error>
              {error}
            </StatusBox>
          )}
          <div className="flex justify-end gap-2">
            <Button type="button" variant="outline" disabled={upload.isPending} onClick={close}>
              Anuluj
            </Button>
            <Button type="submit" data-action="upload-certificate" disabled={!ready}>
              {upload.isPending ? "Dodawanie..." : "Dodaj certyfikat"}
            </Button>
          </div>
        </form>
      </DialogContent>
    </Dialog>
  );
}

export function CertificatePanel({ type }: { type: CertificateType }) {
  const client = useQueryClient();
  const { label, description } = CERTIFICATE_KINDS[type];
  const environment = useQuery(queries.currentEnvironment()).data;
  const status = useQuery(queries.ksefCertificateStatus(type, environment));
  logQueryFailure(status.isError, status.error, `check ${type} certificate status`);
  const [uploadOpen, setUploadOpen] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const remove = useMutation({
    mutationFn: () => commands.ksefDeleteCertificate(type),
    onSuccess: () => {
      void refresh(client, queryKeys.ksefCertificateStatus(type));
      notify.success(`${label} został usunięty`);
    },
    onError: (error) => {
      console.error(`Failed to delete ${type} certificate:`, error);
      notifyFailure("Nie udało się usunąć certyfikatu", error);
    },
    onSettled: () => setConfirmOpen(false),
  });
  const data = status.data as CertificateStatus | undefined;

  return (
    <div className="grid gap-2" data-certificate={type}>
      <strong className="text-sm">{label}</strong>
      {status.isError ? (
        <StatusBox tone="error">{certificateCheckFailureText(errorCode(status.error))}</StatusBox>
      ) : data?.has_certificate ? (
        <div className="flex items-center gap-3">
          <StatusBox tone={certificateLine(data).tone} className="flex-1" data-certificate-line>
            {certificateLine(data).text}
          </StatusBox>
          <Button variant="outline" disabled={remove.isPending} onClick={() => setConfirmOpen(true)}>
            Usuń
          </Button>
        </div>
      ) : (
        <div className="flex items-center gap-3">
          <StatusBox tone="muted" className="flex-1" data-certificate-line>
            Brak certyfikatu
          </StatusBox>
          <Button variant="outline" data-action="add-certificate" onClick={() => setUploadOpen(true)}>
            Dodaj certyfikat
          </Button>
        </div>
      )}
      <p className="text-xs text-muted-foreground">{description}</p>
      <UploadDialog type={type} open={uploadOpen} onClose={() => setUploadOpen(false)} />
      <ConfirmDialog
        open={confirmOpen}
        onOpenChange={setConfirmOpen}
        title="Usuń certyfikat"
        description={`Czy na pewno chcesz usunąć ${label.toLowerCase()}? Klucz prywatny zostanie nieodwracalnie usunięty. Będziesz musiał wgrać nowy certyfikat.`}
        pending={remove.isPending}
        onConfirm={() => remove.mutate()}
      />
    </div>
  );
}
