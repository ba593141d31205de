// "Pozycje faktury": the line table with columns the user can widen by dragging.

import { RotateCcw } from "lucide-react";
import { Fragment, useEffect, useRef } from "react";
import { formatCurrency } from "../../shared/texts";
import { cn } from "../../shared/ui/cn";
import { Tooltip } from "../../shared/ui/tooltip";
import { columnWidthStore, tableWidth, useColumnWidths, type Column } from "../../stores/columnWidthStore";
import { depositGrosze, exemptionText } from "./detailModel";
import { vatLabel, vatShortLabel } from "./labels";
import type { LineItem } from "./types";

type ColumnDef = { id: Column; title: string; right?: boolean };

const COLUMNS: ColumnDef[] = [
  { id: "lp", title: "Lp." },
  { id: "name", title: "Nazwa" },
  { id: "unit", title: "J.m." },
  { id: "qty", title: "Ilość", right: true },
  { id: "unitPrice", title: "Cena netto", right: true },
  { id: "discount", title: "Rabat", right: true },
  { id: "net", title: "Netto", right: true },
  { id: "vat", title: "VAT" },
  { id: "vatAmount", title: "Kwota VAT", right: true },
  { id: "gross", title: "Brutto", right: true },
];

type Drag = { column: Column; startX: number; startWidth: number };

// The drag of a column's edge; one still running when the table goes is ended.
function useColumnDrag() {
  const drag = useRef<Drag | null>(null);
  const end = () => {
    drag.current = null;
    document.body.style.userSelect = "";
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", end);
  };
  const move = (event: PointerEvent) => {
    if (!drag.current) return;
    columnWidthStore.getState().setWidth(drag.current.column, drag.current.startWidth + event.clientX - drag.current.startX);
  };
  const start = (column: Column, clientX: number, width: number) => {
    drag.current = { column, startX: clientX, startWidth: width };
    document.body.style.userSelect = "none";
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", end);
  };
  useEffect(() => end, []); // eslint-disable-line react-hooks/exhaustive-deps
  return start;
}

export function LineTable({ lines, currency }: { lines: LineItem[]; currency: string }) {
  const widths = useColumnWidths((state) => state.widths);
  const customised = useColumnWidths((state) => state.isCustomized);
  const startDrag = useColumnDrag();
  const showsDiscount = lines.some((line) => (line.discount_percent ?? 0) !== 0);
  const tagged = lines.some((line) => line.is_before_correction);
  const columns = COLUMNS.filter((column) => column.id !== "discount" || showsDiscount);
  const money = (amount: number) => formatCurrency(amount, currency);

  return (
    <section className="rounded-lg border border-border bg-card" data-slot="line-table">
      <header className="flex items-center gap-2 border-b border-border px-4 py-2">
        <h2 className="text-sm font-semibold">Pozycje faktury</h2>
        {customised && (
          <Tooltip text="Resetuj szerokości kolumn">
            <button
              type="button"
              aria-label="Resetuj szerokości kolumn"
              className="rounded p-1 text-muted-foreground hover:bg-accent"
              onClick={() => columnWidthStore.getState().resetWidths()}
            >
              <RotateCcw className="size-3.5" aria-hidden />
            </button>
          </Tooltip>
        )}
      </header>
      <div className="overflow-x-auto">
        <table
          className="table-fixed border-collapse text-sm"
          style={customised ? { width: tableWidth(widths, showsDiscount) } : { width: "100%" }}
        >
          <colgroup>
            {columns.map((column) => (
              <col key={column.id} style={column.id === "name" && !customised ? undefined : { width: widths[column.id] }} />
            ))}
          </colgroup>
          <thead>
            <tr className="border-b border-border text-xs text-muted-foreground">
              {columns.map((column) => (
                <th key={column.id} className={cn("relative px-2 py-1.5 font-medium", column.right ? "text-right" : "text-left")}>
                  {column.title}
                  <span
                    aria-hidden
                    data-resize={column.id}
                    className="absolute top-0 right-0 h-full w-2 cursor-col-resize hover:bg-border"
                    onPointerDown={(event) => {
                      event.preventDefault();
                      const cell = event.currentTarget.parentElement!;
                      startDrag(column.id, event.clientX, cell.getBoundingClientRect().width);
                    }}
                  />
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {lines.map((line) => {
              const deposit = depositGrosze(line);
              const extras = [
                line.pkwiu && `PKWiU: ${line.pkwiu}`,
                line.gtu_code && `GTU: ${line.gtu_code}`,
                line.cn_code && `CN: ${line.cn_code}`,
                line.description && `Opis: ${line.description}`,
              ].filter(Boolean) as string[];
              const exemption = exemptionText(line);
              const span = columns.length - 1;
              return (
                <Fragment key={line.id}>
                  <tr className="border-b border-border/60 align-top" data-line={line.line_number}>
                    <td className="px-2 py-1.5">{line.line_number}</td>
                    <td className="px-2 py-1.5">
                      {tagged && (
                        <span
                          className={cn(
                            "mb-0.5 inline-block rounded px-1.5 text-[10px] font-medium",
                            line.is_before_correction ? "bg-muted text-muted-foreground" : "bg-primary/10 text-primary",
                          )}
                        >
                          {line.is_before_correction ? "Przed korektą" : "Po korekcie"}
                        </span>
                      )}
                      <Tooltip text={line.name}>
                        <div className="truncate">{line.name}</div>
                      </Tooltip>
                      {deposit > 0 && <div className="text-xs text-muted-foreground">kaucja {money(deposit / 100)}</div>}
                    </td>
                    <td className="px-2 py-1.5">{line.unit || "szt."}</td>
                    <td className="px-2 py-1.5 text-right">{line.quantity}</td>
                    <td className="px-2 py-1.5 text-right">{money(line.unit_net_price)}</td>
                    {showsDiscount && (
                      <td className="px-2 py-1.5 text-right">{line.discount_percent ? `${line.discount_percent}%` : "-"}</td>
                    )}
                    <td className="px-2 py-1.5 text-right">{money(line.net_amount)}</td>
                    <td className="px-2 py-1.5">
                      <Tooltip text={vatLabel(line.vat_rate)}>
                        <span>{vatShortLabel(line.vat_rate)}</span>
                      </Tooltip>
                    </td>
                    <td className="px-2 py-1.5 text-right">{money(line.vat_amount)}</td>
                    <td className="px-2 py-1.5 text-right">{money(line.gross_amount)}</td>
                  </tr>
                  {extras.length > 0 && (
                    <tr className="text-xs text-muted-foreground">
                      <td />
                      <td colSpan={span} className="px-2 pb-1.5">
                        {extras.join("   ")}
                      </td>
                    </tr>
                  )}
                  {exemption && (
                    <tr className="text-xs text-muted-foreground">
                      <td />
                      <td colSpan={span} className="px-2 pb-1.5">
                        {exemption}
                      </td>
                    </tr>
                  )}
                </Fragment>
              );
            })}
          </tbody>
        </table>
      </div>
    </section>
  );
}
