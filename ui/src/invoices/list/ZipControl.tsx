// The ZIP control of the bulk bar: the remembered formats as a one-click main part, and the
// format menu (opening above) with single formats and a packed choice of several.

import { ChevronUp } from "lucide-react";
import { Popover as PopoverPrimitive } from "radix-ui";
import { useState } from "react";
import { Button } from "../../shared/ui/button";
import { cn } from "../../shared/ui/cn";
import { Tooltip } from "../../shared/ui/tooltip";
import {
  availableZipFormats,
  effectiveZipDefault,
  initialZipTicks,
  readZipDefault,
  writeZipDefault,
  ZIP_FORMATS,
  zipFormatTooltip,
  zipMainLabel,
  type ZipFormat,
} from "./bulk";

type Props = {
  xmlCount: number;
  attachmentCount: number | undefined;
  running: boolean;
  onExport: (formats: ZipFormat[], available: Set<ZipFormat>) => void;
};

const storage = () => (typeof localStorage === "undefined" ? undefined : localStorage);

export function ZipControl({ xmlCount, attachmentCount, running, onExport }: Props) {
  const [remembered, setRemembered] = useState(() => readZipDefault(storage()));
  const [open, setOpen] = useState(false);
  const [ticks, setTicks] = useState<Set<ZipFormat>>(new Set());
  const available = availableZipFormats(xmlCount, attachmentCount);
  const effective = effectiveZipDefault(remembered, available);

  const remember = (formats: ZipFormat[]) => {
    const ordered = ZIP_FORMATS.map(({ format }) => format).filter((format) => formats.includes(format));
    writeZipDefault(storage(), ordered);
    setRemembered(ordered);
    return ordered;
  };
  const close = () => {
    setOpen(false);
    setTicks(new Set());
  };
  const exportNow = (formats: ZipFormat[]) => {
    close();
    onExport(remember(formats), available);
  };

  const arrow = (
    <PopoverPrimitive.Trigger asChild>
      <Button
        variant="outline"
        aria-label={effective.length > 0 ? "Wybierz formaty ZIP" : undefined}
        className={cn("h-8", effective.length > 0 ? "rounded-l-none border-l-0 px-1.5" : "px-3")}
        disabled={running}
      >
        {effective.length === 0 && "ZIP"}
        <ChevronUp className="size-4" aria-hidden />
      </Button>
    </PopoverPrimitive.Trigger>
  );

  return (
    <PopoverPrimitive.Root
      open={open}
      onOpenChange={(next) => {
        if (next) setTicks(initialZipTicks(remembered, attachmentCount));
        else setTicks(new Set());
        setOpen(next);
      }}
    >
      <span className="inline-flex" data-slot="zip-control">
        {effective.length > 0 && (
          <Button variant="outline" className="h-8 rounded-r-none px-3" disabled={running} onClick={() => onExport(effective, available)}>
            {zipMainLabel(effective)}
          </Button>
        )}
        {arrow}
      </span>
      <PopoverPrimitive.Portal>
        <PopoverPrimitive.Content
          side="top"
          align="start"
          sideOffset={6}
          className="z-50 w-56 rounded-md border border-border bg-popover p-1 text-popover-foreground shadow-md"
          data-slot="zip-menu"
        >
          {ZIP_FORMATS.map(({ format, label }) => {
            const enabled = !running && available.has(format);
            const tooltip = zipFormatTooltip(format, available.has(format), attachmentCount);
            const line = (
              <div className={cn("flex items-center gap-2 rounded px-2 py-1.5 text-sm", !enabled && "opacity-50")}>
                <input
                  type="checkbox"
                  aria-label={`Zaznacz format ${label}`}
                  className="size-4 accent-primary"
                  disabled={!enabled}
                  checked={ticks.has(format)}
                  onChange={() =>
                    setTicks((current) => {
                      const next = new Set(current);
                      if (!next.delete(format)) next.add(format);
                      return next;
                    })
                  }
                />
                <button type="button" disabled={!enabled} className="flex-1 text-left hover:underline" onClick={() => exportNow([format])}>
                  {label}
                </button>
              </div>
            );
            return tooltip ? (
              <Tooltip key={format} text={tooltip} side="right">
                {line}
              </Tooltip>
            ) : (
              <div key={format}>{line}</div>
            );
          })}
          {ticks.size > 0 && (
            <>
              <div className="my-1 h-px bg-border" />
              <Button className="h-8 w-full" onClick={() => exportNow([...ticks])}>
                Spakuj wybrane ({ticks.size})
              </Button>
            </>
          )}
        </PopoverPrimitive.Content>
      </PopoverPrimitive.Portal>
    </PopoverPrimitive.Root>
  );
}
