// The window shell's own services that the page uses directly: file dialogs, reading and
// writing picked files, the Download folder, opening a web page, the version and events.

import { invokeCommand } from "./ipc";

export type FileFilter = { name: string; extensions: string[] };

export type OpenDialogOptions = { title?: string; filters?: FileFilter[]; directory?: boolean; defaultPath?: string };
export type SaveDialogOptions = { title?: string; filters?: FileFilter[]; defaultPath?: string };

// The chosen path, or null when the user cancelled (not an error).
export function openDialog(options: OpenDialogOptions = {}): Promise<string | null> {
  return invokeCommand<string | null>("plugin:dialog|open", { options: { ...options, multiple: false } });
}

export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invokeCommand<string | null>("plugin:dialog|save", { options });
}

export function downloadDir(): Promise<string> {
  return invokeCommand<string>("plugin:path|resolve_directory", { directory: "Download" });
}

export function joinPath(...paths: string[]): Promise<string> {
  return invokeCommand<string>("plugin:path|join", { paths });
}

export function readTextFile(path: string): Promise<string> {
  return invokeCommand<string>("plugin:fs|read_text_file", { path });
}

function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let at = 0; at < bytes.length; at += 0x8000) binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  return btoa(binary);
}

// Created, or truncated when present.
export function writeFile(path: string, bytes: Uint8Array): Promise<void> {
  return invokeCommand<void>("plugin:fs|write_file", { path, data: toBase64(bytes) });
}

export function writeTextFile(path: string, text: string): Promise<void> {
  return invokeCommand<void>("plugin:fs|write_text_file", { path, data: text });
}

// Only web pages leave the program this way: an address the back-end or a company record
// gave (an update's download page, a payment link) could otherwise start a mail client, a
// dialler or a local file.
export function isWebAddress(url: string): boolean {
  try {
    const parsed = new URL(url);
    return parsed.protocol === "http:" || parsed.protocol === "https:";
  } catch {
    return false;
  }
}

export async function openInBrowser(url: string): Promise<void> {
  if (!isWebAddress(url)) throw new Error(`Adres „${url}” nie jest adresem strony WWW i nie zostanie otwarty`);
  await invokeCommand<void>("plugin:shell|open", { path: url });
}

export type DefaultPathDeps = {
  userAgent: string;
  downloadDir: () => Promise<string>;
  joinPath: (...paths: string[]) => Promise<string>;
};

const liveDeps: DefaultPathDeps = {
  get userAgent() {
    return typeof navigator === "undefined" ? "" : navigator.userAgent;
  },
  downloadDir,
  joinPath,
};

// The default path of every save dialog: the Download folder on Linux, else the bare name.
export async function saveDefaultPath(fileName: string, deps: DefaultPathDeps = liveDeps): Promise<string> {
  if (!deps.userAgent.includes("Linux")) return fileName;
  try {
    return await deps.joinPath(await deps.downloadDir(), fileName);
  } catch (cause) {
    console.warn("saveDefaultPath: brak katalogu Pobrane, sama nazwa:", cause);
    return fileName;
  }
}
