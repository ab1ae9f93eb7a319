// Type declarations of quillmark.js: signing from a web page through Квіллмарк's local HTTP endpoint.

export type DigestAlgorithm = "SHA-256" | "SHA-384" | "SHA-512";

export interface QuillmarkOptions {
  /** The port Квіллмарк was started with (HTTPSERVER <port>); 80 by default. */
  port?: number;
  /** "127.0.0.1" by default. */
  host?: string;
  /** How often a busy endpoint (204) is asked again; 5 by default. */
  busyRetries?: number;
  /** Milliseconds before the first retry, doubled for each further one; 250 by default. */
  busyDelay?: number;
  /** Milliseconds for one request; 120000 by default. */
  timeout?: number;
  /** The digest signFile makes; "SHA-256" by default. */
  algorithm?: DigestAlgorithm;
  /** A fetch() of the page's own; the global one by default. */
  fetch?: typeof fetch;
}

export const defaults: Readonly<Required<Omit<QuillmarkOptions, "fetch">>> & { fetch: undefined };

/** Anything a file is signed from. */
export type FileOrBytes = Blob | ArrayBuffer | ArrayBufferView;

export interface TextSignature {
  /** Base64 of a detached CMS signature (DER) over the text in Windows-1251. */
  signature: string;
}

export interface HashSignature {
  /** Base64 of a detached CMS signature (DER) over the document whose digest was signed. */
  signature: string;
  /** Base64 of the digest that was signed. */
  digest: string;
}

export interface FileSignature extends HashSignature {
  algorithm: DigestAlgorithm;
}

/** The signer's details, as the endpoint gives them. Fields the certificate lacks are empty. */
export interface SignerDetails {
  Issuer?: string;
  IssuerCN?: string;
  Serial?: string;
  Subject?: string;
  SubjectCN?: string;
  SubjectOrg?: string;
  SubjectOrgUnit?: string;
  SubjectTitle?: string;
  SubjectState?: string;
  SubjectLocality?: string;
  SubjectFullName?: string;
  SubjectAddress?: string;
  SubjectPhone?: string;
  SubjectEMail?: string;
  SubjectDNS?: string;
  SubjectEDRPOUCode?: string;
  SubjectDRFOCode?: string;
  /** The signature states when it was made. */
  bTime?: boolean;
  /** That time comes from a verified time stamp. */
  bTimeStamp?: boolean;
  /** "dd.MM.yyyy HH:mm:ss" in the computer's local time; empty when none is stated. */
  Time?: string;
  [name: string]: string | boolean | undefined;
}

export class QuillmarkError extends Error {
  /** The endpoint's reply code; 0 when there was no reply. */
  readonly status: number;
}
/** 203: the endpoint refused the request. */
export class RefusedError extends QuillmarkError {
  readonly status: 203;
  /** The endpoint's reason, in Ukrainian. */
  readonly reason: string;
  /** The key did not open with the password given. */
  readonly wrongPassword: boolean;
}
/** 205: the request's body is over 50000 bytes. */
export class TooLargeError extends QuillmarkError {
  readonly status: 205;
}
/** Still busy (204) after the retries. */
export class BusyError extends QuillmarkError {
  readonly status: 204;
  readonly tries: number;
}
/** The browser could not reach the endpoint; `cause` is the browser's own error. */
export class UnreachableError extends QuillmarkError {
  readonly status: 0;
  readonly url: string;
}

export function signText(text: string, password: string, options?: QuillmarkOptions): Promise<TextSignature>;
export function signFile(file: FileOrBytes, password: string, options?: QuillmarkOptions): Promise<FileSignature>;
export function signHash(
  digest: string | ArrayBuffer | ArrayBufferView,
  password: string,
  options?: QuillmarkOptions,
): Promise<HashSignature>;
export function verifyText(text: string, signature: string, options?: QuillmarkOptions): Promise<SignerDetails>;
export function verifyFile(file: FileOrBytes, signature: string, options?: QuillmarkOptions): Promise<SignerDetails>;
export function verifyHash(
  digest: string | ArrayBuffer | ArrayBufferView,
  signature: string,
  options?: QuillmarkOptions,
): Promise<SignerDetails>;

export interface QuillmarkClient {
  signText(text: string, password: string, options?: QuillmarkOptions): Promise<TextSignature>;
  signFile(file: FileOrBytes, password: string, options?: QuillmarkOptions): Promise<FileSignature>;
  signHash(
    digest: string | ArrayBuffer | ArrayBufferView,
    password: string,
    options?: QuillmarkOptions,
  ): Promise<HashSignature>;
  verifyText(text: string, signature: string, options?: QuillmarkOptions): Promise<SignerDetails>;
  verifyFile(file: FileOrBytes, signature: string, options?: QuillmarkOptions): Promise<SignerDetails>;
  verifyHash(
    digest: string | ArrayBuffer | ArrayBufferView,
    signature: string,
    options?: QuillmarkOptions,
  ): Promise<SignerDetails>;
}
export function createClient(options?: QuillmarkOptions): QuillmarkClient;

export function parseSignerDetails(text: string): SignerDetails;
export function signatureDigestAlgorithm(signature: string): DigestAlgorithm | undefined;
