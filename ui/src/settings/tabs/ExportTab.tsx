// The import/export settings: the configuration file (company, contractors, bank accounts) and
// the full data backup of the active company, out and in.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { commands } from "../../shared/commands";
import { formatError } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { refresh, toCompanyInfo, useActiveCompany } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { openDialog, readTextFile, saveDefaultPath, saveDialog, writeTextFile } from "../../shared/shellServices";
import { Button } from "../../shared/ui/button";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { showImportWarnings } from "../more/importWarnings";
import { Section } from "../more/controls";
import { backupFileName } from "../more/rules";

const JSON_FILTER = [{ name: "JSON", extensions: ["json"] }];
const TGZ_FILTER = [{ name: "Archiwum TGZ", extensions: ["tgz"] }];
const ENVIRONMENT_NAMES: Record<string, string> = { test: "Test", demo: "Demo", production: "Produkcja" };

export function ExportTab() {
  const client = useQueryClient();
  const company = toCompanyInfo(useActiveCompany().data);
  const environment = useQuery(queries.currentEnvironment()).data;
  const [configPath, setConfigPath] = useState<string | null>(null);
  const [dataPath, setDataPath] = useState<string | null>(null);
  const [askingData, setAskingData] = useState(false);

  const exportConfig = useMutation({
    mutationFn: async () => {
      const path = await saveDialog({ defaultPath: await saveDefaultPath("invoices-config.json"), filters: JSON_FILTER });
      if (!path) return false;
      await writeTextFile(path, await commands.exportConfig());
      return true;
    },
    onSuccess: (written) => written && notify.success("Konfiguracja wyeksportowana"),
    onError: (error) => {
      console.error("Failed to export config:", error);
      notify.error(`Błąd eksportu: ${formatError(error)}`);
    },
  });

  const chooseConfig = async () => {
    try {
      const path = await openDialog({ filters: JSON_FILTER });
      if (path) setConfigPath(path);
    } catch (error) {
      console.error("Failed to open import dialog:", error);
      notify.error(`Błąd importu: ${formatError(error)}`);
    }
  };

  const importConfig = useMutation({
    mutationFn: async (path: string) => (await commands.importConfig(await readTextFile(path))) as { warnings?: string[] },
    onSuccess: (result) => {
      setConfigPath(null);
      void refresh(client, queryKeys.companies);
      void refresh(client, queryKeys.activeCompany);
      notify.success("Konfiguracja zaimportowana");
      showImportWarnings(result?.warnings ?? []);
    },
    onError: (error) => {
      setConfigPath(null);
      console.error("Failed to import config:", error);
      notify.error(`Błąd importu: ${formatError(error)}`);
    },
  });

  const exportData = useMutation({
    mutationFn: async () => {
      const name = backupFileName(company?.company_name, environment, new Date());
      const path = await saveDialog({ defaultPath: await saveDefaultPath(name), filters: TGZ_FILTER });
      if (!path) return false;
      await commands.exportData(path);
      return true;
    },
    onSuccess: (written) => written && notify.success("Dane wyeksportowane"),
    onError: (error) => {
      console.error("Failed to export data:", error);
      notify.error(`Błąd eksportu danych: ${formatError(error)}`);
    },
  });

  const chooseData = async () => {
    try {
      const path = await openDialog({ filters: TGZ_FILTER });
      if (path) {
        setDataPath(path);
        setAskingData(true);
      }
    } catch (error) {
      console.error("Failed to open import dialog:", error);
      notify.error(`Błąd importu: ${formatError(error)}`);
    }
  };

  const importData = useMutation({
    mutationFn: (path: string) => commands.importData(path),
    onSuccess: (result) => {
      void refresh(client);
      notify.success("Dane zaimportowane");
      showImportWarnings(result?.warnings ?? []);
    },
    onError: (error) => {
      console.error("Failed to import data:", error);
      notify.error(`Błąd importu danych: ${formatError(error)}`);
    },
    onSettled: () => setDataPath(null),
  });

  const environmentName = environment ? (ENVIRONMENT_NAMES[environment] ?? environment) : undefined;

  return (
    <div className="space-y-6" data-testid="export-tab">
      <Section title="Konfiguracja">
        <p className="text-sm text-muted-foreground">
          Eksportuj lub importuj konfigurację (dane firmy, kontrahenci, konta bankowe) jako plik JSON.
        </p>
        <div className="flex gap-2">
          <Button id="config-export" variant="outline" disabled={exportConfig.isPending} onClick={() => exportConfig.mutate()}>
            Eksportuj konfigurację
          </Button>
          <Button id="config-import" variant="outline" disabled={importConfig.isPending} onClick={() => void chooseConfig()}>
            Importuj konfigurację
          </Button>
        </div>
      </Section>

      <Section title="Pełny backup danych">
        <p className="text-sm text-muted-foreground" id="backup-description">
          Eksportuj lub importuj wszystkie dane firmy (faktury, kontrahenci, konta, szablony, produkty, załączniki) jako plik TGZ. Eksport
          obejmuje wyłącznie dane aktualnej firmy{company && ` (${company.company_name})`} w wybranym środowisku
          {environmentName && ` (${environmentName})`}. Służy do migracji na nowe urządzenie.
        </p>
        <div className="flex gap-2">
          <Button id="data-export" variant="outline" disabled={exportData.isPending} onClick={() => exportData.mutate()}>
            {exportData.isPending ? "Eksportowanie..." : "Eksportuj dane"}
          </Button>
          <Button id="data-import" variant="outline" disabled={importData.isPending} onClick={() => void chooseData()}>
            {importData.isPending ? "Importowanie..." : "Importuj dane"}
          </Button>
        </div>
      </Section>

      <ConfirmDialog
        open={configPath !== null && !importConfig.isPending}
        onOpenChange={(open) => !open && setConfigPath(null)}
        title="Import konfiguracji"
        description="Import konfiguracji nadpisze dane aktywnej firmy (nazwę, NIP, adres) i doda konta bankowe oraz kontrahentów z pliku. Czy kontynuować?"
        confirmLabel="Importuj"
        confirmVariant="default"
        onConfirm={() => importConfig.mutate(configPath!)}
      />
      <ConfirmDialog
        open={askingData}
        onOpenChange={setAskingData}
        title="Import danych"
        description="Import danych zastąpi WSZYSTKIE obecne dane (faktury, kontrahenci, konta, szablony). Operacja jest nieodwracalna. Czy kontynuować?"
        confirmLabel="Importuj"
        onConfirm={() => {
          setAskingData(false);
          importData.mutate(dataPath!);
        }}
      />
    </div>
  );
}
