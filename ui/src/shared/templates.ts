// The page's calls for invoice templates, cached under their keys.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { commands } from "./commands";
import { refresh, useActiveCompanyId } from "./queryClient";
import { queryKeys } from "./queryKeys";

export function useInvoiceTemplates() {
  const companyId = useActiveCompanyId();
  return useQuery({
    queryKey: queryKeys.invoiceTemplatesFor(companyId),
    queryFn: commands.listInvoiceTemplates,
    enabled: companyId !== undefined,
  });
}

export function useInvoiceTemplate(id: number | undefined) {
  return useQuery({
    queryKey: queryKeys.invoiceTemplate(id),
    queryFn: () => commands.getInvoiceTemplate(id!),
    enabled: id !== undefined,
  });
}

export function useMaxTemplatePaymentDays() {
  return useQuery({
    queryKey: queryKeys.maxTemplatePaymentDays,
    queryFn: commands.getMaxTemplatePaymentDays,
    retry: 1,
    retryDelay: 0,
  });
}

export function useSetMaxTemplatePaymentDays() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: commands.setMaxTemplatePaymentDays,
    onSuccess: () => refresh(client, queryKeys.maxTemplatePaymentDays),
  });
}

function useTemplateChange<A>(run: (args: A) => Promise<unknown>, failure: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: run,
    onSuccess: () => refresh(client, queryKeys.invoiceTemplates),
    onError: (error) => console.error(failure, error),
  });
}

export const useCreateInvoiceTemplate = () =>
  useTemplateChange((payload: Record<string, unknown>) => commands.createInvoiceTemplate(payload), "Failed to create invoice template:");
export const useUpdateInvoiceTemplate = () =>
  useTemplateChange(
    ({ id, payload }: { id: number; payload: Record<string, unknown> }) => commands.updateInvoiceTemplate(id, payload),
    "Failed to update invoice template:",
  );
export const useDeleteInvoiceTemplate = () =>
  useTemplateChange((id: number) => commands.deleteInvoiceTemplate(id), "Failed to delete invoice template:");
