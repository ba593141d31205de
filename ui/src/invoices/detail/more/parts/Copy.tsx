// A copy button for the payment pieces: the value on the clipboard, a check mark for 1.5 s.

import { Check, Copy } from "lucide-react";
import { useCopyFlash } from "../../CopyButton";

export function CopyValue({ label, text, successMessage }: { label: string; text: string; successMessage?: string }) {
  const { copied, copy } = useCopyFlash();
  return (
    <button
      type="button"
      aria-label={label}
      title={copied ? "Skopiowano" : label}
      data-slot="copy-button"
      className="inline-flex size-6 shrink-0 items-center justify-center rounded text-muted-foreground hover:bg-accent hover:text-foreground"
      onClick={() => void copy(text, successMessage)}
    >
      {copied ? <Check className="size-3.5 text-emerald-600" aria-hidden /> : <Copy className="size-3.5" aria-hidden />}
      <span role="status" className="sr-only">
        {copied ? "Skopiowano" : ""}
      </span>
    </button>
  );
}
