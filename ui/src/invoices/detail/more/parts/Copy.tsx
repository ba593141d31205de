// A copy button for the payment pieces: the value on the clipboard, a check mark for 1.5 s.

import { Check, Copy } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { notify } from "../../../../shared/notify";

export async function copyToClipboard(text: string, successMessage?: string): Promise<boolean> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (!clipboard?.writeText) {
    console.error("Clipboard unavailable");
    notify.error("Schowek niedostępny w tym środowisku");
    return false;
  }
  try {
    await clipboard.writeText(text);
  } catch (cause) {
    console.error("Clipboard write failed:", cause);
    notify.error("Nie udało się skopiować do schowka");
    return false;
  }
  if (successMessage) notify.success(successMessage);
  return true;
}

export function CopyValue({ label, text, successMessage }: { label: string; text: string; successMessage?: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <button
      type="button"
      aria-label={label}
      title={copied ? "Skopiowano" : label}
      data-slot="copy-button"
      className="inline-flex size-6 shrink-0 items-center justify-center rounded text-muted-foreground hover:bg-accent hover:text-foreground"
      onClick={() =>
        void copyToClipboard(text, successMessage).then((done) => {
          if (!done) return;
          clearTimeout(timer.current);
          setCopied(true);
          timer.current = setTimeout(() => setCopied(false), 1500);
        })
      }
    >
      {copied ? <Check className="size-3.5 text-emerald-600" aria-hidden /> : <Copy className="size-3.5" aria-hidden />}
      <span role="status" className="sr-only">
        {copied ? "Skopiowano" : ""}
      </span>
    </button>
  );
}
