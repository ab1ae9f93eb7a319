// quillmark.js: signing from a web page through Квіллмарк's local HTTP endpoint.
//
// One ES module, no dependencies. Texts are signed as the endpoint signs them (converted to
// Windows-1251); files and byte arrays by their digest, made here with WebCrypto, so that a
// document of any size is signed without being sent. Replies become results, and failures typed
// errors: RefusedError (203, with the endpoint's reason), TooLargeError (205), BusyError (still
// busy after the retries), UnreachableError (the browser could not reach the endpoint) and
// QuillmarkError for anything else.
//
//   import { signText, signFile, verifyText, verifyFile } from "./quillmark.js";
//   const { signature } = await signFile(input.files[0], password, { port: 8080 });

/** The options every call takes; each has a default. */
export const defaults = Object.freeze({
  port: 80, // the port Квіллмарк was started with (HTTPSERVER <port>)
  host: "127.0.0.1",
  busyRetries: 5, // how often a busy endpoint (204) is asked again
  busyDelay: 250, // ms before the first retry; each further retry waits twice as long
  timeout: 120000, // ms for one request: a key on a token may take a while
  algorithm: "SHA-256", // the digest of signFile: "SHA-256", "SHA-384" or "SHA-512"
  fetch: undefined, // a fetch() of the page's own; the global one by default
});

/** Every failure of this module. `status` is the endpoint's reply code, where there was one. */
export class QuillmarkError extends Error {
  constructor(message, { status = 0, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = "QuillmarkError";
    this.status = status;
  }
}

/** 203: the endpoint refused the request; `reason` is its text, in Ukrainian. */
export class RefusedError extends QuillmarkError {
  constructor(reason) {
    super(reason, { status: 203 });
    this.name = "RefusedError";
    this.reason = reason;
  }
  /** Whether the key did not open with the password given. */
  get wrongPassword() {
    return this.reason === WRONG_PASSWORD;
  }
}

/** 205: the request's body is over the endpoint's 50000 bytes. */
export class TooLargeError extends QuillmarkError {
  constructor() {
    super("Запит завеликий для Квіллмарка (понад 50000 байтів); файли підписуйте функцією signFile", {
      status: 205,
    });
    this.name = "TooLargeError";
  }
}

/** 204, still, after the retries: Квіллмарк is busy with other requests. */
export class BusyError extends QuillmarkError {
  constructor(tries) {
    super("Квіллмарк зайнятий іншим запитом; спробуйте ще раз за мить", { status: 204 });
    this.name = "BusyError";
    this.tries = tries;
  }
}

/**
 * The browser could not reach the endpoint. Browsers do not say why: Chromium rejects with
 * "Failed to fetch", Firefox with "NetworkError when attempting to fetch resource.". Квіллмарк
 * may not run, may listen on another port, the page's origin may not be allowed, or the browser
 * may keep public pages away from this computer. `cause` holds the browser's own error.
 */
export class UnreachableError extends QuillmarkError {
  constructor(url, cause) {
    super(
      `Квіллмарк недоступний за адресою ${url}: перевірте, що його запущено з HTTPSERVER на цьому порту ` +
        "і що адресу сторінки дозволено в його налаштуваннях",
      { cause },
    );
    this.name = "UnreachableError";
    this.url = url;
  }
}

const WRONG_PASSWORD = "Помилка: не вдалося зчитати ключ";
// Verification needs no key, but the request still carries a password item.
const NO_PASSWORD = "-";
const DIGEST_LENGTHS = { "SHA-256": 32, "SHA-384": 48, "SHA-512": 64 };

/**
 * Signs a text as the endpoint signs it: the text converted to Windows-1251 (at most 20480 bytes,
 * and only characters that code page has). Resolves to { signature }, the Base64 of a detached
 * CMS signature over those Windows-1251 bytes.
 */
export async function signText(text, password, options = {}) {
  const data = base64FromBytes(new TextEncoder().encode(String(text)));
  return { signature: await call("SignExternal", password, data, "", options) };
}

/**
 * Signs a File, Blob, ArrayBuffer or typed array by its digest (options.algorithm, SHA-256 by
 * default). Resolves to { signature, digest, algorithm }: the Base64 of a detached CMS signature
 * over the bytes as they are, the Base64 of the digest, and its algorithm.
 */
export async function signFile(fileOrBytes, password, options = {}) {
  const algorithm = (options.algorithm ?? defaults.algorithm).toUpperCase();
  const digest = await digestOf(fileOrBytes, algorithm);
  return { ...(await signHash(digest, password, options)), algorithm };
}

/** Signs a digest the page made itself (Base64, or bytes): 32, 48 or 64 bytes. */
export async function signHash(digest, password, options = {}) {
  const text = typeof digest === "string" ? digest : base64FromBytes(toBytes(digest));
  return { signature: await call("SignHash", password, text, "", options), digest: text };
}

/**
 * Checks a detached signature of a text (as signText made it). Resolves to the signer's details
 * (see parseSignerDetails); a signature that does not hold is a RefusedError.
 */
export async function verifyText(text, signature, options = {}) {
  const data = base64FromBytes(new TextEncoder().encode(String(text)));
  return parseSignerDetails(decodeReply(await call("UnSignExternal", NO_PASSWORD, data, signature, options)));
}

/**
 * Checks a detached signature of a File, Blob, ArrayBuffer or typed array, by its digest in the
 * algorithm the signature names.
 */
export async function verifyFile(fileOrBytes, signature, options = {}) {
  const algorithm = signatureDigestAlgorithm(signature) ?? (options.algorithm ?? defaults.algorithm).toUpperCase();
  return verifyHash(await digestOf(fileOrBytes, algorithm), signature, options);
}

/** Checks a detached signature against a digest (Base64, or bytes). */
export async function verifyHash(digest, signature, options = {}) {
  const text = typeof digest === "string" ? digest : base64FromBytes(toBytes(digest));
  return parseSignerDetails(decodeReply(await call("VerifyHash", NO_PASSWORD, text, signature, options)));
}

/** A client with options of its own: createClient({ port: 8080 }).signFile(file, password). */
export function createClient(options = {}) {
  const merged = (more) => ({ ...options, ...more });
  return {
    signText: (text, password, more) => signText(text, password, merged(more)),
    signFile: (file, password, more) => signFile(file, password, merged(more)),
    signHash: (digest, password, more) => signHash(digest, password, merged(more)),
    verifyText: (text, signature, more) => verifyText(text, signature, merged(more)),
    verifyFile: (file, signature, more) => verifyFile(file, signature, merged(more)),
    verifyHash: (digest, signature, more) => verifyHash(digest, signature, merged(more)),
  };
}

/**
 * The signer's details as the endpoint gives them: lines of "Name":"value" (Issuer, IssuerCN,
 * Serial, Subject, SubjectCN, SubjectOrg, ..., SubjectEDRPOUCode, SubjectDRFOCode, bTime,
 * bTimeStamp, Time). bTime and bTimeStamp become booleans; Time stays text ("dd.MM.yyyy HH:mm:ss",
 * the computer's local time; empty when the signature states none).
 */
export function parseSignerDetails(text) {
  const details = {};
  for (const line of String(text).split(/\r\n(?="[A-Za-z]+":")/)) {
    const match = /^"([A-Za-z]+)":"([\s\S]*)"\s*$/.exec(line);
    if (match) details[match[1]] = match[2];
  }
  for (const flag of ["bTime", "bTimeStamp"]) if (flag in details) details[flag] = details[flag] === "true";
  return details;
}

/** The digest algorithm a detached signature (Base64 of DER) names, or undefined. */
export function signatureDigestAlgorithm(signature) {
  let der;
  try {
    der = bytesFromBase64(signature);
  } catch {
    return undefined;
  }
  // The SignedData's digestAlgorithms come before its certificates and signer infos, so the
  // first SHA-2 identifier in it is the digest of its signer.
  const prefix = [0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02];
  const names = { 1: "SHA-256", 2: "SHA-384", 3: "SHA-512" };
  for (let i = 0; i + prefix.length < der.length; ++i) {
    if (prefix.every((byte, k) => der[i + k] === byte)) {
      const name = names[der[i + prefix.length]];
      if (name) return name;
    }
  }
  return undefined;
}

async function digestOf(fileOrBytes, algorithm) {
  if (!(algorithm in DIGEST_LENGTHS))
    throw new QuillmarkError(`Непідтримуваний алгоритм геша ${algorithm}: SHA-256, SHA-384 або SHA-512`);
  const bytes =
    typeof Blob !== "undefined" && fileOrBytes instanceof Blob ? await fileOrBytes.arrayBuffer() : toBytes(fileOrBytes);
  if (!globalThis.crypto?.subtle)
    throw new QuillmarkError("WebCrypto недоступний: сторінка має бути відкрита через HTTPS");
  return new Uint8Array(await crypto.subtle.digest(algorithm, bytes));
}

function toBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  throw new QuillmarkError("Очікувався File, Blob, ArrayBuffer або типізований масив");
}

function base64FromBytes(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function bytesFromBase64(text) {
  return Uint8Array.from(atob(String(text).replace(/[\r\n\t ]/g, "")), (c) => c.charCodeAt(0));
}

// The endpoint's Base64 of UTF-8 text (reasons, signer details) as text.
function decodeReply(text) {
  return new TextDecoder().decode(bytesFromBase64(text));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One command: the data and, after it, the signature; the reply's body on 200.
async function call(command, password, data, signature, options) {
  const settings = { ...defaults, ...options };
  if (!password) throw new RefusedError("Помилка: не вказано пароль до ключа");
  const base = `http://${settings.host}:${settings.port}`;
  const url = `${base}/${command}?${encodeURIComponent(password)}&${data.length}`;
  const fetchFunction = settings.fetch ?? globalThis.fetch;
  for (let attempt = 0; ; ++attempt) {
    let reply;
    try {
      // A plain POST of text: no preflight is needed.
      reply = await fetchFunction(url, {
        method: "POST",
        body: data + signature,
        signal: AbortSignal.timeout(settings.timeout),
      });
    } catch (error) {
      if (error?.name === "TimeoutError")
        throw new QuillmarkError("Квіллмарк не відповів вчасно", { cause: error });
      throw new UnreachableError(base, error);
    }
    switch (reply.status) {
      case 200:
        return (await reply.text()).trim();
      case 203:
        throw new RefusedError(decodeReply(await reply.text()));
      case 204:
        if (attempt >= settings.busyRetries) throw new BusyError(attempt + 1);
        await sleep(settings.busyDelay * 2 ** attempt);
        continue;
      case 205:
        throw new TooLargeError();
      default:
        throw new QuillmarkError(`Неочікувана відповідь Квіллмарка: ${reply.status}`, { status: reply.status });
    }
  }
}
