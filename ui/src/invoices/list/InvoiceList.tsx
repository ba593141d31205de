// The invoice list: the search above it, the bulk bar, the virtualised table grouped by
// month, the single delete and the footer that loads older invoices from KSeF.

import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useVirtualizer } from "@tanstack/react-virtual";
import {
  AlertCircle,
  ChevronDown,
  ChevronRight,
  FileInput,
  FileOutput,
  FileText,
  Paperclip,
  Pencil,
  ShieldAlert,
  Trash2,
  TriangleAlert,
  Undo2,
  CopyX,
} from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { commands } from "../../shared/commands";
import { formatError, knownValue, listen, unreadableText } from "../../shared/ipc";
import { moneyProduct } from "../../shared/money";
import { handleSyncBusyError, notify, showSyncFailures } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { queryKeys, type InvoiceListKeyParams } from "../../shared/queryKeys";
import { invalidateAfterSync, invalidateInvoice, logQueryFailure, useActiveCompany } from "../../shared/queryClient";
import { formatCurrency } from "../../shared/texts";
import { Button } from "../../shared/ui/button";
import { cn } from "../../shared/ui/cn";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { StatusBadge } from "../../shared/ui/StatusBadge";
import { Tooltip } from "../../shared/ui/tooltip";
import { Loading } from "../../shared/ui/WorkSign";
import { DIRECTION_LABELS, isEditableStatus, unreadableColumns, unreadableNotice } from "../../shared/vocabulary";
import { useWorkSign, useWorkSignShown } from "../../shared/workSign";
import { companyDisplayKey, useInvoiceDisplay, type DirectionFilter } from "../../stores/invoiceDisplayStore";
import { ksefStore, useKsefBusy } from "../../stores/ksefStore";
import { syncFailuresDialog } from "../../stores/syncFailuresDialog";
import { BulkBar } from "./BulkBar";
import type { BulkRun } from "./bulk";
import { EMPTY_IDS, monthIds, readIdList, sameIdList, type IdList, type IdMonth } from "./idList";
import { emptyKind, isCompanyList, listRequest, tabIdsFromHeld, whitelistOffered as offered, type ListInputs } from "./listQuery";
import {
  headerCheckState,
  loadingOlderText,
  monthCheckState,
  monthLabel,
  oldestSynced,
  olderOutcome,
  pruneSelection,
  reachesFloor,
  readable,
  rowMark,
  scrollAreaHeight,
  toggleAll,
  toggleMonth,
  listView,
  type CheckState,
  type DisplayItem,
  type DisplayList,
  type InvoiceRow,
  type OlderResult,
  type SyncState,
} from "./listModel";
import { EDGE_ROWS, RowSource } from "./rowSource";
import { parseSearch, searchDelay } from "./search";
import { SearchBar } from "./SearchBar";
import { showAllUnitsFor, useUnitFilter } from "./unitFilterStore";

export type CompanyRecord = {
  id: number;
  nip?: string | null;
  podmiot3_filter?: string | null;
  download_filename_pattern?: string | null;
};

type Props = {
  direction: DirectionFilter;
  search: string;
  onSearchChange: (text: string) => void;
  onCreate: () => void;
  onViewDetail: (id: number) => void;
  onEdit: (id: number) => void;
};

const COLUMNS = ["2.5rem", "11rem", "6rem", undefined, "7rem", "7rem", "3rem", "5rem"];
const COLUMN_COUNT = COLUMNS.length;

function Columns() {
  return (
    <colgroup>
      {COLUMNS.map((width, index) => (
        <col key={index} style={width ? { width } : undefined} />
      ))}
    </colgroup>
  );
}

// The page's marks for measuring how long a list takes from the call to its first painted rows,
// with the moment its answer is in the page's hands between them.
export const LIST_CALL_MARK = "invoices:list-call";
export const LIST_ANSWER_MARK = "invoices:list-answer";
export const LIST_PAINTED_MARK = "invoices:list-painted";
const NO_MONTHS: readonly string[] = [];
// The tab ids shown meanwhile that are the tab's own rows, not an earlier answer's.
const heldTabIds = new WeakSet<IdList>();
const NO_IDS: number[] = [];
const NO_SELECTED: InvoiceRow[] = [];

// The rows the list holds, for the company and environment it shows; kept across visits.
const source = new RowSource(async (ids) => (await commands.listInvoicesById(ids)) as InvoiceRow[]);
// What is held is read again once the lists are: a refresh of the invoice lists (a change of
// an invoice, a sync) marks the held rows stale, and those on screen are asked for again.
const watched = new WeakSet<QueryClient>();
function watchInvalidations(client: QueryClient) {
  if (watched.has(client)) return;
  watched.add(client);
  let queued = false;
  client.getQueryCache().subscribe((event) => {
    if (event.type !== "updated" || event.action.type !== "invalidate" || event.query.queryKey[0] !== "invoices" || queued) return;
    queued = true;
    queueMicrotask(() => {
      queued = false;
      source.refresh();
    });
  });
}

// A month's ids, worked out once for each list's month.
const idsOfMonth = new WeakMap<IdMonth, number[]>();
function monthIdsOf(list: IdList, month: IdMonth): number[] {
  let ids = idsOfMonth.get(month);
  if (!ids) idsOfMonth.set(month, (ids = monthIds(list, month)));
  return ids;
}

// The ids of the rows among items `from` to `to`.
function rowIdsIn(items: DisplayList, from: number, to: number): number[] {
  const ids: number[] = [];
  for (let index = Math.max(0, from); index <= Math.min(to, items.length - 1); ++index) {
    const item = items.at(index);
    if (item?.kind === "row") ids.push(item.id);
  }
  return ids;
}

// A serial number a selection, for the cache key of its rows.
const selectionSerials = new WeakMap<Set<number>, number>();
let nextSerial = 0;
function serialOf(selection: Set<number>): number {
  let serial = selectionSerials.get(selection);
  if (serial === undefined) selectionSerials.set(selection, (serial = ++nextSerial));
  return serial;
}

// From the card's top to the rows' area: its border and the heading row (2rem and a 1 px line),
// as last measured, or from the root font size before the table was first shown.
let tableHeadHeight: number | null = null;
// The rows' area as last measured: a list shown again from what the page holds starts with it.
let lastAreaHeight = 600;
const HEIGHT_SLACK = 2;
function headHeightEstimate(): number {
  if (tableHeadHeight !== null) return tableHeadHeight;
  const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  return 2 * rem + 2;
}

function useDebounced(value: string, delay: number): [string, (value: string) => void] {
  const [debounced, setDebounced] = useState(value);
  useEffect(() => {
    if (delay === 0) {
      setDebounced(value);
      return;
    }
    const timer = setTimeout(() => setDebounced(value), delay);
    return () => clearTimeout(timer);
  }, [value, delay]);
  return [debounced, setDebounced];
}

export function InvoiceList({ direction, search, onSearchChange, onCreate, onViewDetail, onEdit }: Props) {
  const client = useQueryClient();
  const company = useActiveCompany();
  const record = (company.data ?? null) as CompanyRecord | null;
  const companyId = record?.id;
  const environment = useQuery(queries.currentEnvironment());
  const availability = useQuery(queries.whitelistAvailability());
  const display = useInvoiceDisplay((state) => state);
  const showAllUnits = useUnitFilter((state) => showAllUnitsFor(state, companyId));
  const busy = useKsefBusy();

  const [debounced, setDebounced] = useDebounced(search, searchDelay(search));
  const parsed = useMemo(() => parseSearch(debounced), [debounced]);
  const whitelistOffered = offered(availability.data, direction);
  const inputs: ListInputs = {
    direction,
    parsed,
    storeStatusFilter: display.statusFilter,
    onlyUnpaid: display.onlyUnpaid,
    onlyOutsideKsef: display.onlyOutsideKsef,
    showAllUnits,
    onlyWhitelistAlerts: whitelistOffered && display.onlyWhitelistAlerts,
  };
  const request = useMemo(() => listRequest(inputs), [JSON.stringify(inputs)]); // eslint-disable-line react-hooks/exhaustive-deps
  // While an answer is on the way the list shows the tab's ids taken from the held list of
  // every direction, where it can, or else the ids it showed before (of the same company)
  // under the sign of work; the rows of those ids it holds stay drawn.
  const heldList = useCallback(
    (key: InvoiceListKeyParams) => client.getQueryData<IdList>(queryKeys.invoices.list(companyId, key)),
    [client, companyId],
  );
  const placeholder = useCallback(
    (previous: IdList | undefined, previousQuery: { queryKey: readonly unknown[] } | undefined): IdList | undefined => {
      const derived = tabIdsFromHeld(request.key, heldList);
      if (derived) {
        heldTabIds.add(derived);
        return derived;
      }
      return previousQuery && isCompanyList(previousQuery.queryKey, companyId) ? previous : undefined;
    },
    [heldList, companyId, request.key],
  );
  const list = useQuery({
    ...queries.invoiceList(companyId, request.key, request.filters),
    placeholderData: placeholder,
    // An answer naming the same rows as before is the list held before, so nothing is laid out again.
    structuralSharing: (previous: unknown, next: unknown) =>
      previous !== undefined && sameIdList(previous as IdList, next as IdList) ? previous : next,
    queryFn: async () => {
      performance.clearMarks(LIST_PAINTED_MARK);
      performance.mark(LIST_CALL_MARK);
      const answer = readIdList(await commands.listInvoiceIds(request.filters));
      performance.mark(LIST_ANSWER_MARK);
      return answer;
    },
  });
  logQueryFailure(list.isError, list.error, "load invoices");
  const ids = (list.data as IdList | undefined) ?? EMPTY_IDS;
  // An earlier answer's ids, shown until this one's come: faded once the sign shows.
  const earlier = list.isPlaceholderData && !heldTabIds.has(ids);
  useWorkSign(earlier);
  const fadeEarlier = useWorkSignShown() && earlier;

  // The rows: of this company of this environment only, drawn as they come.
  source.own(`${environment.data ?? ""}:${companyId ?? ""}`);
  useEffect(() => watchInvalidations(client), [client]);
  useSyncExternalStore(source.subscribe, source.getVersion);

  const syncState = useQuery({ ...queries.ksefSyncState(companyId), enabled: companyId !== undefined });
  logQueryFailure(syncState.isError, syncState.error, "load KSeF sync state");

  // ---------------------------------------------------------------- selection and run state
  const [selection, setSelection] = useState<Set<number>>(() => new Set());
  const [run, setRun] = useState<BulkRun | null>(null);
  const [pendingDelete, setPendingDelete] = useState<number | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [allOlderLoaded, setAllOlderLoaded] = useState(false);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [progress, setProgress] = useState<{ kind?: string; window_index?: number } | null>(null);

  useEffect(() => {
    setSelection(new Set());
    setAllOlderLoaded(false);
  }, [companyId, direction]);
  useEffect(() => setSelection(new Set()), [debounced]);
  useEffect(() => {
    if (!list.isPlaceholderData && list.data) setSelection((current) => pruneSelection(current, list.data as IdList));
  }, [list.data, list.isPlaceholderData]);
  useEffect(() => {
    if (reachesFloor(syncState.data as SyncState | undefined)) setAllOlderLoaded(true);
  }, [syncState.data]);

  const companyKey = companyDisplayKey(record?.nip, environment.data, companyId);
  const collapsed = (companyKey ? display.collapsedMonthsByCompany[companyKey] : undefined) ?? NO_MONTHS;
  const collapsedSet = useMemo(() => new Set(collapsed), [collapsed]);
  const view = useMemo(() => listView(ids, display.groupByMonth, collapsed), [ids, display.groupByMonth, collapsed]);
  const { items } = view;
  // The selected rows in list order; those the list does not hold are fetched for the bar.
  const selectedIds = useMemo(() => (selection.size === 0 ? NO_IDS : Array.from(ids.ids).filter((id) => selection.has(id))), [ids, selection]);
  const allHeld = selectedIds.every((id) => source.known(id) !== undefined);
  const fetchedSelection = useQuery({
    queryKey: ["invoices", companyId, "selected-rows", selection.size > 0 ? serialOf(selection) : 0],
    queryFn: () => source.rowsOf(selectedIds),
    enabled: selection.size > 0 && !allHeld,
  });
  logQueryFailure(fetchedSelection.isError, fetchedSelection.error, "load selected invoices");
  const reads = source.reads;
  const heldSelection = useMemo(
    () => (allHeld ? selectedIds.map((id) => source.known(id)!) : undefined),
    [selectedIds, allHeld, reads], // eslint-disable-line react-hooks/exhaustive-deps
  );
  useEffect(() => {
    if (selection.size === 0) source.dropPicked();
  }, [selection]);
  // After a refresh the selected rows stay as the page last had them until their fresh copies
  // come, as the rows on screen do: the bar (and a payment file's dialog in it) stays as it is.
  const lastSelection = useMemo(() => {
    const rows = selectedIds.map((id) => source.latest(id));
    return rows.every((row) => row !== undefined) ? (rows as InvoiceRow[]) : undefined;
  }, [selectedIds, reads]); // eslint-disable-line react-hooks/exhaustive-deps
  const selectedRows = heldSelection ?? fetchedSelection.data ?? lastSelection;
  // With nothing selected the header's box is clear whatever is visible.
  const header = useMemo(
    () => headerCheckState(selection.size > 0 ? view.visible : NO_IDS, selection, run !== null),
    [view, selection, run],
  );

  const toggleRow = useCallback(
    (id: number) =>
      setSelection((current) => {
        const next = new Set(current);
        if (!next.delete(id)) next.add(id);
        return next;
      }),
    [],
  );
  const toggleMonthRows = useCallback(
    (month: IdMonth) => setSelection((current) => toggleMonth(monthIdsOf(ids, month), ids.unreadable, current)),
    [ids],
  );
  const toggleCollapsed = useCallback(
    (month: string) => {
      if (companyKey) display.toggleCollapsedMonth(companyKey, month);
    },
    [companyKey, display],
  );

  // ---------------------------------------------------------------- older invoices
  const loadOlder = async () => {
    ksefStore.getState().start();
    setLoadingOlder(true);
    let unlisten: (() => void) | undefined;
    try {
      unlisten = await listen("ksef:sync-progress", ({ payload }) => setProgress(payload as typeof progress));
    } catch (cause) {
      console.error("Nie udało się zarejestrować nasłuchiwania postępu synchronizacji:", cause);
      notify.warning("Nie można zarejestrować nasłuchiwania postępu. Uruchom ponownie aplikację.");
    }
    try {
      const result = (await commands.ksefSyncOlderInvoices()) as OlderResult;
      await invalidateAfterSync(client);
      const outcome = olderOutcome(result);
      if (outcome.failuresLead) showSyncFailures(result.failures as never[], syncFailuresDialog.getState().openDialog, outcome.failuresLead);
      if (outcome.success) notify.success(outcome.success);
      for (const text of outcome.info) notify.info(text);
      if (outcome.allLoaded) setAllOlderLoaded(true);
    } catch (cause) {
      console.error("Nie udało się załadować starszych faktur:", cause);
      if (!handleSyncBusyError(cause, "Spróbuj załadować starsze faktury za chwilę."))
        notify.error(`Nie udało się załadować starszych faktur: ${formatError(cause)}`);
      await invalidateAfterSync(client);
    } finally {
      unlisten?.();
      ksefStore.getState().done();
      setLoadingOlder(false);
      setProgress(null);
    }
  };

  // ---------------------------------------------------------------- single delete
  const confirmDelete = async () => {
    if (pendingDelete === null) return;
    setDeleting(true);
    try {
      await commands.deleteInvoice(pendingDelete);
      await invalidateInvoice(client);
      notify.success("Faktura usunięta");
    } catch (cause) {
      console.error("Nie udało się usunąć faktury:", cause);
      notify.error(`Nie udało się usunąć faktury: ${formatError(cause)}`);
    } finally {
      setDeleting(false);
      setPendingDelete(null);
    }
  };

  // ---------------------------------------------------------------- virtual table and its height
  const scroller = useRef<HTMLDivElement>(null);
  const footer = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(() => lastAreaHeight);
  // Until the first rows are on screen only those in view are drawn; the 15 beyond each edge
  // follow in the next frame, so the first frame does not wait for rows nobody sees yet.
  const [settled, setSettled] = useState(false);
  const card = useRef<HTMLDivElement>(null);
  // The area's height is set by this state, in whole pixels: a pixel either way shows nothing,
  // so the table is not drawn again for it, nor for a row that a part of a pixel would let in.
  const keepHeight = useCallback(
    (measured: number) =>
      setHeight((current) => {
        const next = Math.floor(measured);
        if (Math.abs(next - current) < HEIGHT_SLACK) return current;
        lastAreaHeight = next;
        return next;
      }),
    [],
  );
  const measure = useCallback(() => {
    const area = scroller.current;
    const footerHeight = footer.current?.offsetHeight ?? 0;
    if (area) {
      const top = area.getBoundingClientRect().top;
      if (card.current) tableHeadHeight = top - card.current.getBoundingClientRect().top;
      keepHeight(scrollAreaHeight(window.innerHeight, top, footerHeight));
      return;
    }
    // While the list loads: where its rows will start, so that the first rows fill the area
    // at once rather than being drawn again for the measured height.
    if (card.current)
      keepHeight(scrollAreaHeight(window.innerHeight, card.current.getBoundingClientRect().top + headHeightEstimate(), footerHeight));
  }, [keepHeight]);
  const oldest = oldestSynced(syncState.data as SyncState | undefined);
  const tableShown = !list.isError && ids.count > 0;
  useLayoutEffect(measure, [measure, selection.size === 0, tableShown, oldest !== null]);
  useEffect(() => {
    let frame = 0;
    const onResize = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(measure);
    };
    window.addEventListener("resize", onResize);
    const observer = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(measure);
    if (footer.current) observer?.observe(footer.current);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", onResize);
      observer?.disconnect();
    };
  }, [measure, oldest !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  // The table lays out every item from these two; the same functions for the same items keep
  // it from walking all of them again on each render.
  const estimateSize = useCallback(
    (index: number) => {
      if (index >= items.length) console.error(`Lista faktur: indeks ${index} poza listą`);
      return items.estimateAt(index);
    },
    [items],
  );
  const getItemKey = useCallback(
    (index: number) => items.keyAt(index) ?? `stale-${index}`,
    [items],
  );
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize,
    overscan: settled ? 15 : 0,
    // The area's height as far as it is known, so the first render already has rows to draw.
    initialRect: { width: 0, height },
    // Off while there is no table, so that the table's first render takes the area's height
    // as known then, not as it was when the list was first mounted.
    enabled: tableShown,
    getItemKey,
  });
  const virtualRows = virtualizer.getVirtualItems();
  // The rows on screen and those just past its edges are asked for; the rest wait until seen.
  const range = virtualizer.range;
  const sourceVersion = source.getVersion();
  useEffect(() => {
    if (!tableShown || !range) return;
    const onScreen = rowIdsIn(items, range.startIndex, range.endIndex);
    const near = [...rowIdsIn(items, range.startIndex - EDGE_ROWS, range.startIndex - 1), ...rowIdsIn(items, range.endIndex + 1, range.endIndex + EDGE_ROWS)];
    void source.want(onScreen, near);
  }, [items, tableShown, range?.startIndex, range?.endIndex, sourceVersion]); // eslint-disable-line react-hooks/exhaustive-deps
  const paddingTop = virtualRows.length > 0 ? virtualRows[0].start : 0;
  const paddingBottom = virtualRows.length > 0 ? virtualizer.getTotalSize() - virtualRows[virtualRows.length - 1].end : 0;

  // The first frame that shows rows of each answer.
  const paintedFor = useRef<unknown>(null);
  const drawnRows = virtualRows.filter((virtual) => {
    const item = items.at(virtual.index);
    return item?.kind === "row" && source.row(item.id) !== undefined;
  }).length;
  useEffect(() => {
    if (!list.data || drawnRows === 0 || paintedFor.current === list.data) return;
    paintedFor.current = list.data;
    // The frame's callbacks run before it is drawn; a task queued from them runs after.
    requestAnimationFrame(() =>
      setTimeout(() => {
        performance.mark(LIST_PAINTED_MARK);
        setSettled(true);
      }, 0),
    );
  }, [list.data, drawnRows]);

  // The search field is drawn again only for its own props, not for each row that comes.
  const parsedTyped = useMemo(() => parseSearch(search), [search]);
  const replaceSearch = useCallback(
    (text: string) => {
      onSearchChange(text);
      setDebounced(text);
    },
    [onSearchChange, setDebounced],
  );

  // ---------------------------------------------------------------- content
  let content: ReactNode;
  if (list.isError) {
    content = (
      <div className="flex items-center gap-2 p-6 text-sm text-destructive-foreground">
        <AlertCircle className="size-5 shrink-0" aria-hidden />
        {inputs.onlyWhitelistAlerts
          ? `${formatError(list.error)}. Możesz wyłączyć filtr "Spoza białej listy", aby zobaczyć pozostałe faktury.`
          : "Nie udało się załadować faktur. Spróbuj odświeżyć stronę."}
      </div>
    );
  } else if (list.isPending) {
    content = <Loading className="p-6" />;
  } else if (ids.count === 0) {
    const kind = emptyKind(inputs, request.filters.ksefStatuses);
    content =
      kind === "whitelist-only" ? (
        <p className="p-6 text-sm text-muted-foreground">Brak faktur z rachunkiem spoza białej listy VAT.</p>
      ) : kind === "filtered" ? (
        <p className="p-6 text-sm text-muted-foreground">Brak faktur pasujących do kryteriów wyszukiwania.</p>
      ) : (
        <div className="flex flex-col items-center gap-3 p-10 text-center">
          <FileText className="size-10 text-muted-foreground" aria-hidden />
          <p className="font-medium">Brak faktur</p>
          <p className="text-sm text-muted-foreground">Utwórz pierwszą fakturę lub zsynchronizuj z KSeF, aby pobrać istniejące.</p>
          <Button onClick={onCreate}>Nowa faktura</Button>
        </div>
      );
  } else {
    content = (
      <div data-slot="invoice-table">
        {source.error !== null && (
          <div className="flex items-center gap-2 border-b border-border px-3 py-2 text-sm text-destructive-foreground" role="alert">
            <AlertCircle className="size-4 shrink-0" aria-hidden />
            Nie udało się pobrać części faktur listy: {formatError(source.error)}. Spróbuj odświeżyć stronę.
          </div>
        )}
        <div className="overflow-hidden" style={{ scrollbarGutter: "stable" }}>
        <table className="w-full table-fixed border-collapse text-sm">
          <Columns />
          <thead>
            <tr className="border-b border-border text-left text-xs text-muted-foreground">
              <th className="px-2 py-2">
                <CheckBox state={header} label="Zaznacz wszystkie" onToggle={() => setSelection((current) => toggleAll(view.visible, current))} />
              </th>
              <th className="px-2 py-2 font-medium">Numer</th>
              <th className="px-2 py-2 font-medium">Data</th>
              <th className="px-2 py-2 font-medium">Kontrahent</th>
              <th className="px-2 py-2 text-right font-medium">Netto</th>
              <th className="px-2 py-2 text-right font-medium">Brutto</th>
              <th className="px-2 py-2 font-medium">Status</th>
              <th className="px-2 py-2 font-medium">Akcje</th>
            </tr>
          </thead>
        </table>
        </div>
        <div ref={scroller} className="overflow-y-auto" style={{ height, scrollbarGutter: "stable" }} data-slot="invoice-scroll">
          <table className="w-full table-fixed border-collapse text-sm">
            <Columns />
            <tbody>
              {paddingTop > 0 && (
                <tr aria-hidden style={{ height: paddingTop }}>
                  <td colSpan={COLUMN_COUNT} />
                </tr>
              )}
              {virtualRows.map((virtual) => {
                const item = items.at(virtual.index);
                if (!item) {
                  console.error(`Lista faktur: pominięto element spoza listy (indeks ${virtual.index})`);
                  return null;
                }
                return (
                  <ItemRow
                    key={virtual.key}
                    index={virtual.index}
                    measureRef={virtualizer.measureElement}
                    item={item}
                    collapsed={item.kind === "month" && collapsedSet.has(item.key)}
                    selected={item.kind === "row" && selection.has(item.id)}
                    row={item.kind === "row" ? source.row(item.id) : undefined}
                    monthState={
                      item.kind === "month" ? monthCheckState(monthIdsOf(ids, item.month), ids.unreadable, selection, run !== null) : undefined
                    }
                    running={run !== null}
                    onToggleRow={toggleRow}
                    onToggleMonth={toggleMonthRows}
                    onToggleCollapsed={toggleCollapsed}
                    onView={onViewDetail}
                    onEdit={onEdit}
                    onDelete={setPendingDelete}
                  />
                );
              })}
              {paddingBottom > 0 && (
                <tr aria-hidden style={{ height: paddingBottom }}>
                  <td colSpan={COLUMN_COUNT} />
                </tr>
              )}
            </tbody>
          </table>
        </div>
      </div>
    );
  }

  return (
    <div className="flex flex-col gap-3">
      <SearchBar
        search={search}
        parsed={parsedTyped}
        onSearchChange={onSearchChange}
        onSearchReplace={replaceSearch}
        whitelistOffered={whitelistOffered}
        companyId={companyId}
        unitFilter={record?.podmiot3_filter ?? null}
        statusNotice={request.statusNotice}
      />
      {/* The bar's place is kept while nothing is ticked, and a bar that wraps lies over the
          list: a tick never moves the rows under the mouse. */}
      <div className="relative h-[50px] shrink-0" data-slot="bulk-bar-place">
        {selection.size > 0 && (
          <div className="absolute inset-x-0 top-0 z-10 rounded-lg bg-background">
            <BulkBar
              selectedRows={selectedRows ?? NO_SELECTED}
              pending={selectedRows === undefined}
              selection={selection}
              setSelection={setSelection}
              run={run}
              setRun={setRun}
              environment={environment.data}
              filenamePattern={record?.download_filename_pattern}
            />
          </div>
        )}
      </div>
      <div
        ref={card}
        aria-busy={earlier || undefined}
        className={cn("rounded-lg border border-border bg-card text-card-foreground", fadeEarlier && "opacity-60")}
      >
        {content}
      </div>
      {oldest !== null && (
        <div ref={footer} className="flex items-center justify-between gap-3 text-sm text-muted-foreground" data-slot="older-footer">
          <span>Dane zsynchronizowane od: {oldest}</span>
          {/* Gone in the footer's first frame when the sync state reaches the floor, not a render
              later: the footer keeps its height, and so does the list's area. */}
          {!allOlderLoaded && !reachesFloor(syncState.data as SyncState | undefined) && (
            <Button variant="outline" disabled={loadingOlder || busy} onClick={() => void loadOlder()}>
              {loadingOlder ? loadingOlderText(progress) : "Załaduj starsze faktury"}
            </Button>
          )}
        </div>
      )}
      <ConfirmDialog
        open={pendingDelete !== null}
        onOpenChange={(open) => !open && setPendingDelete(null)}
        title="Usuń fakturę"
        description="Czy na pewno chcesz usunąć tę fakturę? Tej operacji nie można cofnąć."
        confirmLabel="Usuń"
        pending={deleting}
        onConfirm={() => void confirmDelete()}
      />
    </div>
  );
}

function CheckBox({ state, label, onToggle }: { state: CheckState | { checked: boolean; disabled: boolean; mixed?: boolean }; label: string; onToggle: () => void }) {
  const ref = useCallback((input: HTMLInputElement | null) => {
    if (input) input.indeterminate = !!state.mixed;
  }, [state.mixed]);
  return (
    <input
      ref={ref}
      type="checkbox"
      aria-label={label}
      className="size-4 align-middle accent-primary"
      checked={state.checked}
      disabled={state.disabled}
      onClick={(event) => event.stopPropagation()}
      onChange={onToggle}
    />
  );
}

type ItemProps = {
  index: number;
  measureRef: (element: Element | null) => void;
  item: DisplayItem;
  row: InvoiceRow | undefined;
  collapsed: boolean;
  selected: boolean;
  monthState: CheckState | undefined;
  running: boolean;
  onToggleRow: (id: number) => void;
  onToggleMonth: (month: IdMonth) => void;
  onToggleCollapsed: (month: string) => void;
  onView: (id: number) => void;
  onEdit: (id: number) => void;
  onDelete: (id: number) => void;
};

const ItemRow = memo(function ItemRow(props: ItemProps) {
  const { item } = props;
  if (item.kind === "month") {
    const label = monthLabel(item.key);
    const Chevron = props.collapsed ? ChevronRight : ChevronDown;
    return (
      <tr
        ref={props.measureRef}
        data-index={props.index}
        data-month={item.key}
        className="cursor-pointer border-b border-border bg-muted/60 hover:bg-muted"
        onClick={() => props.onToggleCollapsed(item.key)}
      >
        <td className="px-2 py-2">
          <CheckBox state={props.monthState!} label={`Zaznacz faktury: ${label}`} onToggle={() => props.onToggleMonth(item.month)} />
        </td>
        <td colSpan={COLUMN_COUNT - 1} className="px-2 py-2 text-sm font-medium">
          <span className="inline-flex items-center gap-1.5">
            <Chevron className="size-4" aria-hidden />
            {label} <span className="text-muted-foreground">({item.month.size})</span>
          </span>
        </td>
      </tr>
    );
  }
  if (!props.row) return <PendingRow index={props.index} measureRef={props.measureRef} id={item.id} />;
  return <InvoiceRowView {...props} row={props.row} />;
});

// A row whose invoice is on its way: its place kept at a row's height (the cells of a row,
// empty), nothing to act on.
function PendingRow({ index, measureRef, id }: { index: number; measureRef: (element: Element | null) => void; id: number }) {
  return (
    <tr ref={measureRef} data-index={index} data-pending-id={id} className="border-b border-l-2 border-b-border border-l-transparent">
      <td className="px-2 py-2">
        <input type="checkbox" disabled tabIndex={-1} aria-hidden className="invisible size-4 align-middle" />
      </td>
      <td colSpan={COLUMN_COUNT - 1} className="px-2 py-2">
        <div className="flex min-w-0 items-center gap-1.5">
          <span className="size-4 shrink-0" />
          <span className="truncate">&nbsp;</span>
        </div>
      </td>
    </tr>
  );
}

function InvoiceRowView(props: ItemProps & { row: InvoiceRow }) {
  const { row, running } = props;
  const fullyReadable = readable(row);
  const unreadable = unreadableColumns(row as unknown as Record<string, unknown>);
  const mark = rowMark(row);
  const status = knownValue(row.ksef_status);
  const rawStatus = unreadableText(row.ksef_status);
  const editable = status !== undefined && isEditableStatus(status);
  const stop = (event: { stopPropagation: () => void }) => event.stopPropagation();
  const check = (
    <input
      type="checkbox"
      aria-label={`Zaznacz fakturę ${row.invoice_number}`}
      className="size-4 align-middle accent-primary"
      checked={props.selected}
      disabled={running || !fullyReadable}
      onClick={stop}
      onChange={() => props.onToggleRow(row.id)}
    />
  );
  return (
    <tr
      ref={props.measureRef}
      data-index={props.index}
      data-invoice-id={row.id}
      className={cn(
        "cursor-pointer border-b border-l-2 border-b-border hover:bg-accent/50",
        mark === "unread" ? "border-l-blue-500" : mark === "unpaid" ? "border-l-red-500" : "border-l-transparent",
        props.selected && "bg-muted",
      )}
      onClick={() => props.onView(row.id)}
    >
      <td className="px-2 py-2">
        {fullyReadable ? check : <Tooltip text="Nie można wykonać akcji na wierszu, którego nie da się w pełni odczytać"><span>{check}</span></Tooltip>}
      </td>
      <td className="px-2 py-2">
        <div className="flex min-w-0 items-center gap-1.5">
          <DirectionIcon direction={row.direction} />
          <span className={cn("truncate", !row.is_read && "font-semibold")}>{row.invoice_number}</span>
          {row.has_number_clash && (
            <Tooltip deferred text="Ten numer ma też inna faktura wystawiona w tym samym roku">
              <CopyX className="size-4 shrink-0 text-amber-500" aria-label="Powtórzony numer faktury" />
            </Tooltip>
          )}
          {unreadable.length > 0 && (
            <Tooltip deferred text={unreadableNotice(unreadable)}>
              <TriangleAlert className="size-4 shrink-0 text-amber-500" aria-label="Wiersz nie do końca czytelny" />
            </Tooltip>
          )}
        </div>
      </td>
      <td className="px-2 py-2 tabular-nums">{displayDate(row.issue_date)}</td>
      <td className={cn("truncate px-2 py-2", row.is_read ? "text-muted-foreground" : "font-semibold")}>{row.contractor_name || "-"}</td>
      <td className="px-2 py-2 text-right tabular-nums">{formatCurrency(row.net_total, row.currency_code)}</td>
      <td className="px-2 py-2 text-right tabular-nums">
        {formatCurrency(row.gross_total, row.currency_code)}
        {row.currency_code !== "PLN" && row.nbp_rate != null && (
          <div className="text-xs text-muted-foreground">~{formatCurrency(moneyProduct(row.gross_total, row.nbp_rate), "PLN")}</div>
        )}
      </td>
      <td className="px-2 py-2">
        <div className="flex items-center gap-0.5 [&_svg]:size-3.5">
          {status !== undefined ? <StatusBadge status={status} deferredHint /> : <span className="truncate text-xs text-muted-foreground">{rawStatus}</span>}
          {status === "draft" && row.ksef_send_error && (
            <Tooltip
              deferred
              text={
                <>
                  <strong>Wróciła do szkicu</strong>
                  <br />
                  {row.ksef_send_error}
                </>
              }
            >
              <Undo2 className="size-4 shrink-0 text-amber-500" aria-label="Wróciła do szkicu" />
            </Tooltip>
          )}
          {row.has_whitelist_alert && (
            <Tooltip deferred text="Rachunek spoza białej listy VAT">
              <ShieldAlert className="size-4 shrink-0 text-red-500" aria-label="Rachunek spoza białej listy VAT" />
            </Tooltip>
          )}
          {row.has_attachment && (
            <Tooltip deferred text="Ma załącznik">
              <Paperclip className="size-4 shrink-0 text-muted-foreground" aria-label="Ma załącznik" />
            </Tooltip>
          )}
        </div>
      </td>
      <td className="px-1 py-1">
        {editable && (
          <div className="flex items-center gap-0.5" onClick={stop}>
            <button
              type="button"
              aria-label="Edytuj"
              disabled={running}
              className="rounded p-1.5 hover:bg-accent disabled:opacity-50"
              onClick={() => props.onEdit(row.id)}
            >
              <Pencil className="size-4" aria-hidden />
            </button>
            <button
              type="button"
              aria-label="Usuń"
              disabled={running}
              className="rounded p-1.5 text-destructive-foreground hover:bg-red-100 disabled:opacity-50 dark:hover:bg-red-950"
              onClick={() => props.onDelete(row.id)}
            >
              <Trash2 className="size-4" aria-hidden />
            </button>
          </div>
        )}
      </td>
    </tr>
  );
}

function DirectionIcon({ direction }: { direction: InvoiceRow["direction"] }) {
  const known = knownValue(direction);
  if (known === undefined)
    return (
      <span aria-label="nieznany" className="w-4 shrink-0 text-center text-xs text-muted-foreground">
        ?
      </span>
    );
  if (known !== "issued" && known !== "received") {
    console.warn(`Lista faktur: kierunek bez etykiety "${known}"`);
    return <span className="shrink-0 text-xs text-muted-foreground">{known}</span>;
  }
  const Icon = known === "issued" ? FileOutput : FileInput;
  return (
    <Tooltip deferred text={DIRECTION_LABELS[known]}>
      <Icon className={cn("size-4 shrink-0", known === "issued" ? "text-blue-500" : "text-emerald-500")} aria-label={DIRECTION_LABELS[known]} />
    </Tooltip>
  );
}

const displayDate = (date: string) => {
  const [year, month, day] = date.slice(0, 10).split("-");
  return day && month && year ? `${day}.${month}.${year}` : date;
};
