// What the list asks `list_invoices` for, and the cache key it keeps the answer under.

import type { InvoiceListFilters } from "../../shared/commands";
import type { InvoiceListKeyParams } from "../../shared/queryKeys";
import { directionParam } from "../../shared/vocabulary";
import type { DirectionFilter } from "../../stores/invoiceDisplayStore";
import { idsOfDirection, type IdList } from "./idList";
import { hasParsedFilter, resolveStatuses, type ParsedSearch } from "./search";

export type ListInputs = {
  direction: DirectionFilter;
  parsed: ParsedSearch;
  storeStatusFilter: string[] | null;
  onlyUnpaid: boolean;
  onlyOutsideKsef: boolean;
  // In force: the unit filter set aside for the active company, the whitelist switch offered and on.
  showAllUnits: boolean;
  onlyWhitelistAlerts: boolean;
};

export type ListRequest = { key: InvoiceListKeyParams; filters: InvoiceListFilters; statusNotice: string | null };

const trueOrNull = (on: boolean): true | null => (on ? true : null);

export function listRequest(inputs: ListInputs): ListRequest {
  const { parsed } = inputs;
  const { statuses, notice } = resolveStatuses(parsed.statusSearch, inputs.storeStatusFilter);
  const filters: InvoiceListFilters = {
    direction: directionParam(inputs.direction),
    ksefStatuses: statuses,
    invoiceNumberSearch: parsed.invoiceNumberSearch,
    contractorSearch: parsed.contractorSearch,
    subjectSearch: parsed.subjectSearch,
    freeText: parsed.freeText,
    valueFrom: parsed.valueFrom,
    valueTo: parsed.valueTo,
    onlyUnpaid: trueOrNull(inputs.onlyUnpaid),
    onlyOutsideKsef: trueOrNull(inputs.onlyOutsideKsef),
    showAllUnits: trueOrNull(inputs.showAllUnits),
    onlyWhitelistAlerts: trueOrNull(inputs.onlyWhitelistAlerts),
  };
  const key: InvoiceListKeyParams = {
    direction: inputs.direction,
    statusFilter: statuses,
    invoiceNumberSearch: parsed.invoiceNumberSearch,
    contractorSearch: parsed.contractorSearch,
    valueFrom: parsed.valueFrom,
    valueTo: parsed.valueTo,
    subjectSearch: parsed.subjectSearch,
    freeText: parsed.freeText,
    onlyUnpaid: inputs.onlyUnpaid,
    onlyOutsideKsef: inputs.onlyOutsideKsef,
    podmiot3ShowAll: inputs.showAllUnits,
    onlyWhitelistAlerts: inputs.onlyWhitelistAlerts,
  };
  return { key, filters, statusNotice: notice };
}

// The whitelist switch is offered while checks are available and the tab is not "Wystawione".
export function whitelistOffered(availability: unknown, direction: DirectionFilter): boolean {
  return availability === "available" && direction !== "issued";
}

export type EmptyKind = "whitelist-only" | "filtered" | "none";

// Which empty message the list shows; the direction tab is no filter here.
export function emptyKind(inputs: ListInputs, statuses: string[] | null): EmptyKind {
  const other = hasParsedFilter(inputs.parsed) || statuses !== null || inputs.onlyUnpaid || inputs.onlyOutsideKsef;
  if (inputs.onlyWhitelistAlerts && !other) return "whitelist-only";
  if (inputs.onlyWhitelistAlerts || other) return "filtered";
  return "none";
}

// A tab's ids from the list of every direction held under the same filters (see
// `idsOfDirection`). None when that list is not held, or for the tab of every direction.
export function tabIdsFromHeld(key: InvoiceListKeyParams, held: (key: InvoiceListKeyParams) => IdList | undefined): IdList | undefined {
  const direction = directionParam(key.direction);
  if (direction === null) return undefined;
  const every = held({ ...key, direction: "all" });
  return every ? idsOfDirection(every, direction === "issued" ? "i" : "r") : undefined;
}

// Whether a cached query is an invoice list of company `cid`.
export function isCompanyList(queryKey: readonly unknown[], cid: number | undefined): boolean {
  return queryKey[0] === "invoices" && cid !== undefined && queryKey[1] === cid;
}
