// The KSeF tab's changes, held by the settings screen so that a running one survives a change
// of tab: the environment switch, logging in and out, and the synchronisation preferences.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import { commands } from "../../shared/commands";
import { notify, notifyFailure } from "../../shared/notify";
import { forgetEnvironment, refresh } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { formatError } from "../../shared/ipc";
import { isCompleteCompany, type CompanyRecord } from "../companies/companyForm";
import type { Environment } from "./ksefRules";
import { backgroundPromptStore } from "../../shell/backgroundPromptStore";
import { recurringRunStore } from "../../shell/recurringRunStore";

const resetBackgroundPrompt = () => backgroundPromptStore.getState().resetForEnvironment();

// The recurring-run notices of the environment left behind go, with their records.
function clearRecurringRuns() {
  const { lastRunByCompany, lastErrorByCompany, reset } = recurringRunStore.getState();
  for (const companyId of new Set([...Object.keys(lastRunByCompany), ...Object.keys(lastErrorByCompany)])) {
    notify.dismiss(`recurring-run-failures:${companyId}`);
    notify.dismiss(`recurring-run-error:${companyId}`);
  }
  notify.dismiss("recurring-run-error:invalid");
  reset();
}

export function useKsefMutations() {
  const client = useQueryClient();
  const switchEnvironment = useMutation({
    mutationFn: async (environment: Environment) => {
      resetBackgroundPrompt();
      await commands.switchEnvironment(environment);
    },
    onSuccess: async (_, environment) => {
      clearRecurringRuns();
      // The new environment's keys are used at once, before the environment is read back.
      client.setQueryData(queryKeys.currentEnvironment, environment);
      void forgetEnvironment(client);
      let company: CompanyRecord | null;
      try {
        company = (await commands.getActiveCompany()) as CompanyRecord | null;
      } catch (error) {
        console.error("Failed to load company after env switch:", error);
        notify.error(`Nie udało się załadować firmy po przełączeniu: ${formatError(error)}`);
        return;
      }
      if (!company) notify.warning("Środowisko przełączone, ale brak firm w tym środowisku.");
      else if (isCompleteCompany(company)) notify.success("Środowisko KSeF zostało przełączone");
      else notify.warning("Środowisko przełączone, ale dane firmy są niekompletne (brak nazwy lub NIP).");
    },
    onError: (error) => {
      console.error("Failed to switch environment:", error);
      notifyFailure("Błąd przełączania środowiska", error);
    },
    onSettled: resetBackgroundPrompt,
  });
  const authenticate = useMutation({
    mutationFn: () => commands.ksefAuthenticate(),
    onSuccess: () => {
      notify.dismiss("ksef-auth-expired");
      void refresh(client, queryKeys.ksefAuthStatus);
      void refresh(client, queryKeys.backgroundStates);
      notify.success("Uwierzytelnianie KSeF zakończone sukcesem");
    },
    onError: (error) => {
      console.error("Failed to authenticate with KSeF:", error);
      notify.error(formatError(error));
    },
  });
  const logout = useMutation({
    mutationFn: () => commands.ksefLogout(),
    onSuccess: () => {
      void refresh(client, queryKeys.ksefAuthStatus);
      notify.success("Wylogowano z KSeF");
    },
    onError: (error) => {
      console.error("Failed to logout from KSeF:", error);
      notifyFailure("Nie udało się wylogować", error);
    },
  });
  const saveToken = useMutation({
    mutationFn: (token: string) => commands.ksefSaveToken(token),
    onSuccess: () => {
      void refresh(client, queryKeys.ksefTokenStatus);
      void refresh(client, queryKeys.backgroundStates);
      notify.success("Token KSeF został zapisany");
    },
    // The token itself never reaches a log line or a toast.
    onError: (error) => notifyFailure("Nie udało się zapisać tokenu", error),
  });
  const syncPreferences = useMutation({
    mutationFn: (preferences: { autoSync: boolean; syncIntervalMinutes: number }) => commands.setSyncPreferences(preferences),
    onSuccess: () => {
      void refresh(client, queryKeys.syncPreferences);
      notify.success("Ustawienia synchronizacji zapisane");
    },
    onError: (error) => {
      console.error("Failed to save sync preferences:", error);
      notifyFailure("Nie udało się zapisać ustawień synchronizacji", error);
    },
  });
  return { switchEnvironment, authenticate, logout, saveToken, syncPreferences };
}

export type KsefMutations = ReturnType<typeof useKsefMutations>;
