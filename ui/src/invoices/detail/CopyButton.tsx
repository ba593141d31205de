// The page's copy button: the value as plain text on the clipboard, a green check for 1.5 s.

import { Check, Copy } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { notify } from "../../shared/notify";
import { cn } from "../../shared/ui/cn";
import { Tooltip as TooltipPrimitive } from "radix-ui";
import { TooltipRoot } from "../../shared/ui/tooltip";

export async function copyText(text: string, successMessage?: string): Promise<boolean> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (!clipboard?.writeText) {
    console.error("Schowek niedostępny: brak navigator.clipboard");
    notify.error("Schowek niedostępny w tym środowisku");
    return false;
  }
  try {
    await clipboard.writeText(text);
  } catch (cause) {
    console.error("Nie udało się skopiować do schowka:", cause);
    notify.error("Nie udało się skopiować do schowka");
    return false;
  }
  if (successMessage) notify.success(successMessage);
  return true;
}

// Copies a value and keeps `copied` true for 1.5 s after a copy that went through.
export function useCopyFlash() {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async (text: string, successMessage?: string) => {
    if (!(await copyText(text, successMessage))) return;
    clearTimeout(timer.current);
    setCopied(true);
    timer.current = setTimeout(() => setCopied(false), 1500);
  };
  return { copied, copy };
}

export function CopyButton({ label, text, alwaysVisible = false, className }: { label: string; text: string; alwaysVisible?: boolean; className?: string }) {
  const { copied, copy } = useCopyFlash();
  return (
    <TooltipRoot open={copied ? true : undefined}>
      <TooltipPrimitive.Trigger asChild>
      <button
        type="button"
        aria-label={label}
        data-slot="copy-button"
        onClick={() => void copy(text)}
        className={cn(
          "inline-flex size-6 shrink-0 items-center justify-center rounded text-muted-foreground hover:bg-accent hover:text-foreground focus-visible:opacity-100",
          !alwaysVisible && !copied && "opacity-0 group-hover:opacity-100 focus:opacity-100",
          className,
        )}
      >
        {copied ? <Check className="size-3.5 text-emerald-600" aria-hidden /> : <Copy className="size-3.5" aria-hidden />}
        <span role="status" className="sr-only">
          {copied ? "Skopiowano" : ""}
        </span>
      </button>
      </TooltipPrimitive.Trigger>
      <TooltipPrimitive.Portal>
        <TooltipPrimitive.Content sideOffset={4} className="z-50 rounded-md bg-primary px-3 py-1.5 text-xs text-primary-foreground">
          {copied ? "Skopiowano" : label}
        </TooltipPrimitive.Content>
      </TooltipPrimitive.Portal>
    </TooltipRoot>
  );
}
