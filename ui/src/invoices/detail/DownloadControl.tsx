// The first control of the action bar: download the remembered formats, preview the PDF, or
// pick formats from the menu.

import { ChevronUp, Download, Eye } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { useRef, useState } from "react";
import { Button } from "../../shared/ui/button";
import { Tooltip } from "../../shared/ui/tooltip";
import { downloadFormats, previewPdf, type DownloadTarget } from "./downloadActions";
import {
  effectiveFormats,
  formatsSummary,
  menuLabel,
  offeredFormats,
  previewLanguage,
  readDefaultFormats,
  writeDefaultFormats,
  type FormatId,
} from "./downloads";

const storage = () => (typeof localStorage === "undefined" ? undefined : localStorage);

export function useDownloads(target: DownloadTarget | undefined) {
  const [defaults, setDefaults] = useState<FormatId[]>(() => readDefaultFormats(storage()));
  const [running, setRunning] = useState<"download" | "preview" | null>(null);
  const runningRef = useRef(false);
  const source = target ?? { xml_content: null, ksef_number: null };
  const effective = effectiveFormats(defaults, source);

  const exclusive = async (kind: "download" | "preview", work: () => Promise<void>) => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(kind);
    try {
      await work();
    } finally {
      runningRef.current = false;
      setRunning(null);
    }
  };
  const download = (formats: FormatId[]) => {
    if (!target) return Promise.resolve();
    return exclusive("download", () => downloadFormats(target, formats));
  };
  const remember = (formats: FormatId[]) => {
    setDefaults(formats);
    writeDefaultFormats(storage(), formats);
  };
  const preview = () => (target ? exclusive("preview", () => previewPdf(target.id, previewLanguage(effective))) : Promise.resolve());
  return { effective, offered: offeredFormats(source), running, download, remember, preview };
}

export type Downloads = ReturnType<typeof useDownloads>;

export function DownloadControl({ downloads }: { downloads: Downloads }) {
  const [ticked, setTicked] = useState<FormatId[]>([]);
  const [open, setOpen] = useState(false);
  const disabled = downloads.running !== null;
  const summary = formatsSummary(downloads.effective);
  const language = previewLanguage(downloads.effective).toUpperCase();
  const pdfs = downloads.offered.filter((id) => id !== "xml");
  const close = () => {
    setOpen(false);
    setTicked([]);
  };
  const choose = (formats: FormatId[]) => {
    downloads.remember(formats);
    close();
    void downloads.download(formats);
  };
  const toggle = (id: FormatId) => setTicked((now) => (now.includes(id) ? now.filter((other) => other !== id) : [...now, id]));
  const row = (id: FormatId) => (
    <div key={id} className="flex items-center gap-2 rounded px-2 py-1 hover:bg-accent" data-format={id}>
      <input type="checkbox" aria-label={`Zaznacz: ${menuLabel(id)}`} checked={ticked.includes(id)} onChange={() => toggle(id)} />
      <DropdownMenu.Item className="flex-1 cursor-pointer outline-none" onSelect={() => choose([id])}>
        {menuLabel(id)}
      </DropdownMenu.Item>
    </div>
  );
  return (
    <div className="inline-flex" role="group" aria-label="Pobieranie faktury" data-slot="download-control">
      <Tooltip text={`Pobierz ${summary}`}>
        <Button
          variant="outline"
          className="rounded-r-none px-3"
          aria-label={`Pobierz ${summary}`}
          disabled={disabled}
          onClick={() => void downloads.download(downloads.effective)}
        >
          <Download className="size-4" aria-hidden />
        </Button>
      </Tooltip>
      <Tooltip text={`Podgląd PDF (${language})`}>
        <Button
          variant="outline"
          className="rounded-none border-l-0 px-3"
          aria-label={`Podgląd PDF (${language})`}
          disabled={disabled}
          onClick={() => void downloads.preview()}
        >
          <Eye className="size-4" aria-hidden />
        </Button>
      </Tooltip>
      <DropdownMenu.Root open={open} onOpenChange={(next) => (next ? setOpen(true) : close())}>
        <Tooltip text="Wybierz format">
          <DropdownMenu.Trigger asChild>
            <Button variant="outline" className="rounded-l-none border-l-0 px-3" disabled={disabled} data-slot="format-menu">
              {downloads.running === "preview" ? "Otwieranie..." : downloads.running === "download" ? "Pobieranie..." : summary}
              <ChevronUp className="size-3.5" aria-hidden />
            </Button>
          </DropdownMenu.Trigger>
        </Tooltip>
        <DropdownMenu.Portal>
          <DropdownMenu.Content
            side="top"
            align="end"
            sideOffset={4}
            className="z-50 min-w-56 rounded-md border border-border bg-popover p-1 text-sm text-popover-foreground shadow-md"
          >
            {pdfs.map(row)}
            {downloads.offered.includes("xml") && (
              <>
                <DropdownMenu.Separator className="my-1 h-px bg-border" />
                {row("xml")}
              </>
            )}
            {ticked.length > 0 && (
              <>
                <DropdownMenu.Separator className="my-1 h-px bg-border" />
                <DropdownMenu.Item
                  className="cursor-pointer rounded px-2 py-1.5 font-medium outline-none data-[highlighted]:bg-accent"
                  onSelect={() => choose(ticked)}
                >
                  Pobierz wybrane ({ticked.length})
                </DropdownMenu.Item>
              </>
            )}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </div>
  );
}
