// The downloads themselves: one file through a save dialog, several into a picked folder, the
// preview in the system's viewer, and the plain PDF save the pro-forma screen uses.

import { commands } from "../../shared/commands";
import { formatError } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { savedFileNotice } from "../../shared/openedFile";
import { openDialog, saveDefaultPath, saveDialog, writeFile, writeTextFile } from "../../shared/shellServices";
import { loadVisualiser } from "../../visualisation/loadVisualiser";
import {
  decodePdfBase64,
  folderSaveToasts,
  formatFileName,
  hasKsefLayout,
  languageOf,
  shortLabel,
  type FolderReport,
  type FormatId,
  type NameInputs,
  type PdfLanguage,
} from "./downloads";

export type DownloadDeps = {
  generatePdf: (id: number, language: PdfLanguage) => Promise<string>;
  ksefPdf: (xml: string, ksefNumber: string, qrCode: string | null) => Promise<Uint8Array>;
  saveDialog: (options: { defaultPath: string; filters: { name: string; extensions: string[] }[] }) => Promise<string | null>;
  pickFolder: () => Promise<string | null>;
  defaultPath: (name: string) => Promise<string>;
  writeFile: (path: string, bytes: Uint8Array) => Promise<void>;
  writeText: (path: string, text: string) => Promise<void>;
  openViewer: (path: string) => Promise<unknown>;
  toast: (type: "success" | "error" | "warning" | "info", message: string) => void;
};

async function visualiserPdf(xml: string, ksefNumber: string, qrCode: string | null): Promise<Uint8Array> {
  try {
    const { generateInvoice, invoiceXmlFile } = await loadVisualiser();
    const blob = await generateInvoice(invoiceXmlFile(xml), qrCode ? { nrKSeF: ksefNumber, qrCode } : { nrKSeF: ksefNumber });
    return new Uint8Array(await blob.arrayBuffer());
  } catch (cause) {
    throw new Error(`Błąd generowania PDF z formatu KSeF: ${formatError(cause)}`);
  }
}

export const liveDownloadDeps: DownloadDeps = {
  generatePdf: (id, language) => commands.generateInvoicePdf(id, language),
  ksefPdf: visualiserPdf,
  saveDialog: (options) => saveDialog(options),
  pickFolder: () => openDialog({ directory: true }),
  defaultPath: (name) => saveDefaultPath(name),
  writeFile,
  writeText: writeTextFile,
  openViewer: (path) => commands.openFileInViewer(path),
  toast: (type, message) => notify[type](message),
};

export type DownloadTarget = {
  id: number;
  xml_content: string | null;
  ksef_number?: string | null;
  qr_code_url?: string | null;
  names: NameInputs;
};

const PDF_FILTER = [{ name: "PDF", extensions: ["pdf"] }];
const XML_FILTER = [{ name: "XML", extensions: ["xml"] }];

// Saves the bytes where the user says and opens them; false when nothing was saved.
async function saveAndOpen(deps: DownloadDeps, bytes: () => Promise<Uint8Array> | Uint8Array, name: string, what: string): Promise<boolean> {
  let path: string | null;
  try {
    path = await deps.saveDialog({ defaultPath: await deps.defaultPath(name), filters: PDF_FILTER });
    if (!path) return false;
    await deps.writeFile(path, await bytes());
  } catch (cause) {
    console.error(`Nie udało się zapisać PDF (${what}):`, cause);
    deps.toast("error", `Błąd zapisywania PDF: ${formatError(cause)}`);
    return false;
  }
  try {
    const notice = savedFileNotice(await deps.openViewer(path), path);
    deps.toast(notice.type, notice.text);
  } catch (cause) {
    console.error(`Nie udało się otworzyć PDF (${what}):`, cause);
    deps.toast("success", "PDF zapisany pomyślnie");
    deps.toast("error", `Błąd otwierania PDF: ${formatError(cause)}`);
  }
  return true;
}

// The pro-forma screen's save of a PDF the back-end rendered.
export function savePdfBase64(base64: string, fileName: string, description: string, deps: DownloadDeps = liveDownloadDeps): Promise<boolean> {
  return saveAndOpen(deps, () => decodePdfBase64(base64), fileName, description);
}

async function singlePdf(deps: DownloadDeps, target: DownloadTarget, format: FormatId): Promise<void> {
  let produced: Uint8Array | string;
  try {
    const language = languageOf(format);
    produced = language
      ? await deps.generatePdf(target.id, language)
      : await deps.ksefPdf(target.xml_content!, target.ksef_number!, target.qr_code_url || null);
  } catch (cause) {
    console.error(`Nie udało się wygenerować PDF faktury ${target.id}:`, cause);
    deps.toast("error", `Błąd generowania PDF: ${formatError(cause)}`);
    return;
  }
  const bytes = () => (typeof produced === "string" ? decodePdfBase64(produced) : produced);
  await saveAndOpen(deps, bytes, formatFileName(target.names, format, false), `faktura ${target.id}, ${format}`);
}

async function singleXml(deps: DownloadDeps, target: DownloadTarget): Promise<void> {
  if (!target.xml_content) {
    console.warn(`Faktura ${target.id} nie ma treści XML`);
    deps.toast("error", "Brak danych XML do pobrania.");
    return;
  }
  try {
    const path = await deps.saveDialog({ defaultPath: await deps.defaultPath(formatFileName(target.names, "xml", false)), filters: XML_FILTER });
    if (!path) return;
    await deps.writeText(path, target.xml_content);
    deps.toast("success", "XML zapisany pomyślnie");
  } catch (cause) {
    console.error(`Nie udało się zapisać XML faktury ${target.id}:`, cause);
    deps.toast("error", `Błąd zapisu XML: ${formatError(cause)}`);
  }
}

async function intoFolder(deps: DownloadDeps, target: DownloadTarget, formats: FormatId[]): Promise<void> {
  let folder: string | null;
  try {
    folder = await deps.pickFolder();
  } catch (cause) {
    console.error("Nie udało się wybrać folderu:", cause);
    deps.toast("error", `Błąd zapisu plików: ${formatError(cause)}`);
    return;
  }
  if (!folder) return;
  const report: FolderReport = { saved: 0, total: formats.length, skipped: [], failed: [] };
  for (const format of formats) {
    try {
      const path = `${folder.replace(/\/+$/, "")}/${formatFileName(target.names, format, true)}`;
      if (format === "xml") {
        if (!target.xml_content) {
          report.skipped.push("XML");
          continue;
        }
        await deps.writeText(path, target.xml_content);
      } else if (format === "pdf-ksef") {
        if (!hasKsefLayout(target)) {
          console.warn(`Faktura ${target.id}: brak XML lub numeru KSeF do PDF z KSeF`);
          report.skipped.push(shortLabel(format));
          continue;
        }
        await deps.writeFile(path, await deps.ksefPdf(target.xml_content!, target.ksef_number!, target.qr_code_url || null));
      } else {
        await deps.writeFile(path, decodePdfBase64(await deps.generatePdf(target.id, languageOf(format)!)));
      }
      report.saved += 1;
    } catch (cause) {
      console.error(`Nie udało się zapisać ${format} faktury ${target.id}:`, cause);
      report.failed.push(format);
    }
  }
  for (const toast of folderSaveToasts(report)) deps.toast(toast.type, toast.message);
}

export async function downloadFormats(target: DownloadTarget, formats: FormatId[], deps: DownloadDeps = liveDownloadDeps): Promise<void> {
  if (formats.length === 0) return;
  try {
    if (formats.length > 1) return await intoFolder(deps, target, formats);
    const [format] = formats;
    if (format === "xml") return await singleXml(deps, target);
    if (format === "pdf-ksef" && !hasKsefLayout(target)) {
      console.warn(`Faktura ${target.id}: brak XML lub numeru KSeF do PDF z KSeF`);
      deps.toast("error", "Nie można wygenerować PDF z KSeF — brak danych XML lub numeru KSeF.");
      return;
    }
    await singlePdf(deps, target, format);
  } catch (cause) {
    console.error("Download failed:", cause);
  }
}

export async function previewPdf(id: number, language: PdfLanguage): Promise<void> {
  try {
    await commands.previewInvoicePdf(id, language);
  } catch (cause) {
    console.error(`Nie udało się otworzyć podglądu PDF faktury ${id}:`, cause);
    notify.error(`Błąd podglądu PDF: ${formatError(cause)}`);
  }
}

