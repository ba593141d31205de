// The notification centre: every toast of the page is also written here, newest first, at
// most 50 entries, kept across restarts.

import { useStore } from "zustand";
import { createPersistedStore, pageStorage, type StateStorage } from "./persisted";

export type NotificationType = "success" | "error" | "warning" | "info";
export type NotificationEntry = { id: string; type: NotificationType; message: string; timestamp: number; read: boolean };

export const MAX_NOTIFICATIONS = 50;
const TYPES: readonly string[] = ["success", "error", "warning", "info"];

export type NotificationState = {
  items: NotificationEntry[];
  add: (type: NotificationType, message: string) => string;
  markRead: (id: string) => void;
  markAllRead: () => void;
  clear: () => void;
};

function newId(now: number): string {
  return `${now}-${Math.random().toString(36).slice(2, 9).padEnd(7, "0")}`;
}

function isEntry(value: unknown): value is NotificationEntry {
  if (typeof value !== "object" || value === null) return false;
  const entry = value as Record<string, unknown>;
  return (
    typeof entry.id === "string" &&
    typeof entry.message === "string" &&
    typeof entry.timestamp === "number" &&
    typeof entry.read === "boolean" &&
    typeof entry.type === "string" &&
    TYPES.includes(entry.type)
  );
}

export function loadedItems(stored: unknown): NotificationEntry[] {
  if (!Array.isArray(stored)) {
    console.warn("notificationStore: persisted items is not an array, resetting");
    return [];
  }
  return stored.filter((entry) => {
    if (isEntry(entry)) return true;
    console.warn("notificationStore: dropping malformed entry", entry);
    return false;
  });
}

// Entries that count on the bell: unread errors and warnings.
export function unreadAlerts(items: NotificationEntry[]): number {
  return items.filter((entry) => !entry.read && (entry.type === "error" || entry.type === "warning")).length;
}

export function createNotificationStore(storage: StateStorage | undefined, now: () => number = Date.now) {
  return createPersistedStore<NotificationState>(
    {
      name: "invoices-notifications",
      storage,
      persisted: ({ items }) => ({ items }),
      check: (stored) => ("items" in stored ? { items: loadedItems(stored.items) } : {}),
    },
    (set) => ({
      items: [],
      add: (type, message) => {
        const timestamp = now();
        const id = newId(timestamp);
        set((state) => ({
          items: [{ id, type, message, timestamp, read: false }, ...state.items].slice(0, MAX_NOTIFICATIONS),
        }));
        return id;
      },
      markRead: (id) =>
        set((state) => ({ items: state.items.map((entry) => (entry.id === id ? { ...entry, read: true } : entry)) })),
      markAllRead: () => set((state) => ({ items: state.items.map((entry) => ({ ...entry, read: true })) })),
      clear: () => set({ items: [] }),
    }),
  );
}

export const notificationStore = createNotificationStore(pageStorage());
export const useNotifications = <T>(select: (state: NotificationState) => T) => useStore(notificationStore, select);
