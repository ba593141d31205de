// Rules of the KSeF tab: environments, certificate kinds and their status line, the checks of
// an uploaded certificate and key, and the synchronisation intervals.

import type { BoxTone } from "../../parties/controls";
import { formatTimestampPl } from "../../shared/texts";

export type Environment = "test" | "demo" | "production";
export type CertificateType = "authentication" | "offline";

export const ENVIRONMENTS: { id: Environment; label: string; dot: string }[] = [
  { id: "test", label: "Test", dot: "bg-blue-500" },
  { id: "demo", label: "Demo", dot: "bg-amber-500" },
  { id: "production", label: "Produkcja", dot: "bg-green-500" },
];

export const CERTIFICATE_KINDS: Record<CertificateType, { label: string; description: string }> = {
  authentication: {
    label: "Certyfikat uwierzytelniania",
    description: "Do logowania w KSeF zamiast tokenu: wystarczy jedno z nich, certyfikat albo token KSeF.",
  },
  offline: {
    label: "Certyfikat do podpisu linku weryfikacji",
    description: "Opcjonalny. Potrzebny do trybu offline i pracy awaryjnej gdy KSeF jest niedostępny.",
  },
};

export const SYNC_INTERVALS = [
  { value: "0", label: "Tylko przy starcie" },
  { value: "15", label: "Co 15 minut" },
  { value: "30", label: "Co 30 minut" },
  { value: "60", label: "Co 1 godzinę" },
  { value: "240", label: "Co 4 godziny" },
];

export const EXPIRY_WARNING_DAYS = 30;

export type CertificateStatus = {
  has_certificate: boolean;
  days_until_expiry: number | null;
  valid_to: string | null;
};

// The status line of a stored certificate: amber from 30 days before its end.
export function certificateLine(status: CertificateStatus): { tone: BoxTone; text: string } {
  const days = status.days_until_expiry;
  if (days !== null && days !== undefined && days <= 0) return { tone: "warning", text: "Certyfikat wygasł" };
  if (days !== null && days !== undefined && days <= EXPIRY_WARNING_DAYS)
    return { tone: "warning", text: `Certyfikat wygasa za ${days} dni` };
  return { tone: "ok", text: `Certyfikat ważny do ${status.valid_to ? formatTimestampPl(status.valid_to) : "—"}` };
}

const PEM_BEGIN = "-----BEGIN";
export const CERTIFICATE_BEGIN_LINE = "-----BEGIN CERTIFICATE-----";
export const ENCRYPTED_KEY_BEGIN_LINE = "-----BEGIN ENCRYPTED PRIVATE KEY-----";

export function hasPemMarker(text: string): boolean {
  return text.includes(PEM_BEGIN);
}

export const certificateFormatError = () =>
  `Plik certyfikatu nie wygląda na prawidłowy format. Upewnij się, że plik .crt zaczyna się od ${CERTIFICATE_BEGIN_LINE}`;
export const keyFormatError = () =>
  `Plik klucza nie wygląda na prawidłowy format. Upewnij się, że plik .key zaczyna się od ${ENCRYPTED_KEY_BEGIN_LINE}`;

export type UploadInputs = { certificate: File | null; key: File | null; password: string };

export class UploadRefusal extends Error {}

async function readText(file: File, refusal: string): Promise<string> {
  try {
    return await file.text();
  } catch (cause) {
    console.error(refusal, cause);
    throw new UploadRefusal(refusal);
  }
}

// The two PEM texts of an upload after the page's checks; refusals are UploadRefusal.
export async function readUpload(inputs: UploadInputs): Promise<{ certificatePem: string; privateKeyPem: string }> {
  if (!inputs.certificate || !inputs.key || inputs.password === "") throw new UploadRefusal("Wszystkie pola są wymagane");
  const certificatePem = await readText(inputs.certificate, "Nie udało się odczytać pliku certyfikatu");
  if (!hasPemMarker(certificatePem)) throw new UploadRefusal(certificateFormatError());
  const privateKeyPem = await readText(inputs.key, "Nie udało się odczytać pliku klucza prywatnego");
  if (!hasPemMarker(privateKeyPem)) throw new UploadRefusal(keyFormatError());
  return { certificatePem, privateKeyPem };
}

// The authentication status line when `ksef_check_auth` failed.
export function authCheckFailureText(errorText: string): string {
  return errorText.includes("Brak aktywnej firmy")
    ? "Najpierw utwórz firmę, aby zarządzać uwierzytelnianiem"
    : "Nie udało się sprawdzić stanu uwierzytelniania";
}

// The certificate status line when its read failed.
export function certificateCheckFailureText(code: string | undefined): string {
  return code === "NO_ACTIVE_COMPANY"
    ? "Najpierw utwórz firmę, aby zarządzać certyfikatami"
    : "Nie udało się sprawdzić stanu certyfikatu";
}
