import { Shell } from "./shell/Shell";
import { TooltipProvider } from "./shared/ui/tooltip";
import { InvoiceEditor } from "./invoices/editor/InvoiceEditor";
import { emit } from "./shared/ipc";

export default function App() {
  if (location.search.includes("editor")) {
    void emit("app:ready");
    const q = new URLSearchParams(location.search);
    return (
      <TooltipProvider delayDuration={300}>
        <main className="h-screen font-sans">
          <InvoiceEditor
            invoiceId={q.get("invoiceId") ? Number(q.get("invoiceId")) : undefined}
            documentKind={q.get("proforma") ? "proforma" : "invoice"}
            onCancel={() => console.log("cancel")}
            onSaved={(id) => { (window as unknown as { __saved: number[] }).__saved = [...((window as unknown as { __saved?: number[] }).__saved ?? []), id]; }}
          />
        </main>
      </TooltipProvider>
    );
  }
  return (
    <TooltipProvider delayDuration={300}>
      <Shell />
    </TooltipProvider>
  );
}
