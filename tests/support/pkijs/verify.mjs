// An independent verifier of Quillmark's CMS signatures (CAdES baseline B, T and LT), on PKI.js:
//
//   node verify.mjs SIGNATURE.der DATA ROOT.pem LEVEL
//
// SIGNATURE.der is a detached SignedData over the bytes of DATA, ROOT.pem the one trusted root and
// LEVEL what the signature must be:
//   B   the signature over the signed attributes, the message digest of DATA, the signer's chain
//       to the root (now);
//   T   B, and a signature time-stamp token (id-aa-timeStampToken) whose imprint is over the
//       signature value, whose own signature and chain to the root with the time-stamping purpose
//       hold; the signer's chain is then judged at the token's time;
//   LT  T, and revocation evidence carried in the SignedData for every certificate of the
//       signer's and of the authority's chains but the root: an OCSP response (RFC 5940
//       id-ri-ocsp-response, whose signature and responder PKI.js checks, saying good, made no
//       earlier than five minutes before the token's time) or a CRL of its issuer that does not
//       list it; SignedData version 5 when OCSP responses are carried.
// Prints one line and exits 0 when the signature is all that; otherwise prints why and exits 1.
// Nothing of the library that made the signature is used.

import { readFileSync } from "node:fs";
import { webcrypto } from "node:crypto";
import * as asn1js from "asn1js";
import * as pkijs from "pkijs";

const TimeStampTokenAttribute = "1.2.840.113549.1.9.16.2.14";
const OcspResponseFormat = "1.3.6.1.5.5.7.16.2"; // id-ri-ocsp-response
const BasicOcspResponseType = "1.3.6.1.5.5.7.48.1.1";
const TimeStampingPurpose = "1.3.6.1.5.5.7.3.8";
const ExtendedKeyUsage = "2.5.29.37";
const BasicConstraints = "2.5.29.19";
const ClockToleranceMs = 5 * 60 * 1000;

pkijs.setEngine("node", new pkijs.CryptoEngine({ name: "node", crypto: webcrypto }));

function fail(message) {
  console.log(`FAILED: ${message}`);
  process.exit(1);
}

function arrayBuffer(bytes) {
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
}

function signedDataOf(der, what) {
  const asn1 = asn1js.fromBER(der);
  if (asn1.offset === -1)
    fail(`${what} is not DER`);
  const contentInfo = new pkijs.ContentInfo({ schema: asn1.result });
  if (contentInfo.contentType !== pkijs.ContentInfo.SIGNED_DATA)
    fail(`${what} is not a SignedData`);
  return new pkijs.SignedData({ schema: contentInfo.content });
}

function rootOf(pem) {
  const base64 = pem.toString("latin1").replace(/-----[^-]+-----/g, "").replace(/\s+/g, "");
  return pkijs.Certificate.fromBER(Buffer.from(base64, "base64"));
}

function isCa(certificate) {
  return (certificate.extensions || []).some((extension) =>
    extension.extnID === BasicConstraints && extension.parsedValue && extension.parsedValue.cA);
}

function name(certificate) {
  const common = certificate.subject.typesAndValues.find((entry) => entry.type === "2.5.4.3");
  return common ? common.value.valueBlock.value : "(no common name)";
}

function sameCertificate(a, b) {
  return a.issuer.isEqual(b.issuer) && a.serialNumber.isEqual(b.serialNumber);
}

function signerCertificate(signedData, what) {
  const sid = signedData.signerInfos[0].sid;
  const found = (signedData.certificates || []).find((certificate) =>
    certificate instanceof pkijs.Certificate && certificate.issuer.isEqual(sid.issuer)
    && certificate.serialNumber.isEqual(sid.serialNumber));
  if (!found)
    fail(`${what}: the signer's certificate is not in the SignedData`);
  return found;
}

// The chain of Leaf to Root at CheckDate through the CA certificates of Pool; with Evidence (CRLs
// and basic OCSP responses), each certificate of it but the root must have its status there.
async function chain(leaf, pool, root, checkDate, evidence, what) {
  const engine = new pkijs.CertificateChainValidationEngine({
    checkDate,
    certs: [...pool.filter((certificate) => isCa(certificate) && !sameCertificate(certificate, leaf)), leaf],
    trustedCerts: [root],
    crls: evidence ? evidence.crls : [],
    ocsps: evidence ? evidence.ocsps : [],
  });
  let result;
  try {
    result = await engine.verify({ passedWhenNotRevValues: false });
  } catch (error) {
    fail(`${what}: ${error.message || error}`);
  }
  if (!result.result)
    fail(`${what}: ${result.resultMessage}`);
  return result.certificatePath;
}

const [signatureFile, dataFile, rootFile, level] = process.argv.slice(2);
if (!signatureFile || !dataFile || !rootFile || !["B", "T", "LT"].includes(level))
  fail("usage: node verify.mjs SIGNATURE.der DATA ROOT.pem B|T|LT");

const signedData = signedDataOf(readFileSync(signatureFile), "the signature");
const data = arrayBuffer(readFileSync(dataFile));
const root = rootOf(readFileSync(rootFile));
if (signedData.signerInfos.length !== 1)
  fail(`${signedData.signerInfos.length} signers`);
const signerInfo = signedData.signerInfos[0];
const signer = signerCertificate(signedData, "the signature");
const certificates = (signedData.certificates || []).filter((certificate) => certificate instanceof pkijs.Certificate);

// The signature itself: the signed attributes' signature and the message digest of the data.
let verified;
try {
  verified = await signedData.verify({ signer: 0, data, extendedMode: true });
} catch (error) {
  fail(`the signature: ${error.message}`);
}
if (!verified.signatureVerified)
  fail("the signature does not verify");

// The time stamp over the signature value.
const tokenAttribute = (signerInfo.unsignedAttrs ? signerInfo.unsignedAttrs.attributes : [])
  .find((attribute) => attribute.type === TimeStampTokenAttribute);
let stampTime = null;
let token = null;
let authority = null;
if (level !== "B") {
  if (!tokenAttribute)
    fail("no signature time-stamp token");
  token = signedDataOf(tokenAttribute.values[0].toBER(false), "the time-stamp token");
  authority = signerCertificate(token, "the time-stamp token");
  const usage = (authority.extensions || []).find((extension) => extension.extnID === ExtendedKeyUsage);
  if (!usage || !usage.parsedValue.keyPurposes.includes(TimeStampingPurpose))
    fail("the authority's certificate is not for time stamping");
  let stamp;
  try {
    // The TSTInfo's imprint over the signature value, the token's signature, the authority's
    // chain at the token's time.
    stamp = await token.verify({
      signer: 0,
      data: arrayBuffer(signerInfo.signature.valueBlock.valueHexView),
      trustedCerts: [root],
      checkChain: true,
      extendedMode: true,
    });
  } catch (error) {
    fail(`the time-stamp token: ${error.message}`);
  }
  if (!stamp.signatureVerified)
    fail("the time-stamp token's signature does not verify");
  stampTime = stamp.date;
} else if (tokenAttribute) {
  fail("a time-stamp token in a signature of level B");
}

// The evidence for long-term validation.
let evidence = null;
if (level === "LT") {
  evidence = { crls: [], ocsps: [] };
  const pool = [...certificates, ...(token.certificates || []), root];
  for (const item of signedData.crls || []) {
    if (item instanceof pkijs.CertificateRevocationList) {
      evidence.crls.push(item);
      continue;
    }
    if (item.otherRevInfoFormat !== OcspResponseFormat)
      fail(`revocation data of format ${item.otherRevInfoFormat}`);
    const response = new pkijs.OCSPResponse({ schema: item.otherRevInfo });
    if (response.responseStatus.valueBlock.valueDec !== 0 || !response.responseBytes
        || response.responseBytes.responseType !== BasicOcspResponseType)
      fail("an OCSP response that is not a successful basic one");
    const basic = pkijs.BasicOCSPResponse.fromBER(response.responseBytes.response.valueBlock.valueHexView);
    let trusted = false;
    try {
      trusted = await basic.verify({ trustedCerts: [root], issuerCerts: pool });
    } catch (error) {
      fail(`an OCSP response: ${error.message}`);
    }
    if (!trusted)
      fail("an OCSP response's signature does not verify");
    if (basic.tbsResponseData.producedAt.getTime() < stampTime.getTime() - ClockToleranceMs)
      fail(`an OCSP response made at ${basic.tbsResponseData.producedAt.toISOString()}, before the time stamp `
        + `(${stampTime.toISOString()})`);
    evidence.ocsps.push(basic);
  }
  if (evidence.ocsps.length > 0 && signedData.version !== 5)
    fail(`SignedData version ${signedData.version} with OCSP responses in its crls`);
  if (evidence.crls.length === 0 && evidence.ocsps.length === 0)
    fail("no revocation data");
}

const pool = [...certificates, ...(token ? token.certificates || [] : [])];
const signerPath = await chain(signer, pool, root, stampTime || new Date(), evidence, "the signer's chain");
let authorityPath = [];
if (evidence)
  authorityPath = await chain(authority, pool, root, stampTime, evidence, "the authority's chain");

const covered = new Set([...signerPath, ...authorityPath].filter((certificate) => !sameCertificate(certificate, root))
  .map(name));
console.log(`OK ${level}: signed by ${signerPath.map(name).join(" < ")}`
  + (stampTime ? `; time stamp ${stampTime.toISOString()} by ${authorityPath.length ? authorityPath.map(name).join(" < ") : name(authority)}` : "")
  + (evidence ? `; ${evidence.ocsps.length} OCSP responses and ${evidence.crls.length} CRLs for ${covered.size} certificates` : ""));
