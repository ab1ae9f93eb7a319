#!/usr/bin/env bash
# Makes the certificates of the OCSP reply and CRL fuzzers (fuzz/revocation/) and their seeds
# (fuzz/seeds/ocsp_reply_fuzzer/, fuzz/seeds/crl_fuzzer/, fuzz/seeds/long_term_values_fuzzer/)
# with the openssl command: a CA, a delegated OCSP responder and the certificate asked about,
# valid for 30 years; replies and lists that pass every check at the time written to
# fuzz/revocation/time. Not part of a fuzzing run: run it only to make them anew (the keys are
# not kept, so everything changes together).
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
days=10950
out=revocation
ocsp=seeds/ocsp_reply_fuzzer
crl=seeds/crl_fuzzer
values=seeds/long_term_values_fuzzer
mkdir -p "$out" "$ocsp" "$crl" "$values"

cat >"$work/ca.cnf" <<CNF
[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ca]
default_ca = this_ca
[this_ca]
dir = $work
database = \$dir/index.txt
new_certs_dir = $work
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = \$dir/ca.pem
private_key = \$dir/ca.key
default_md = sha256
default_days = $days
default_crl_days = $days
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
[responder]
extendedKeyUsage = OCSPSigning
[signer]
authorityInfoAccess = OCSP;URI:http://127.0.0.1/ocsp
crlDistributionPoints = URI:http://127.0.0.1/crl
CNF
: >"$work/index.txt"
echo 1000 >"$work/serial"
echo 1000 >"$work/crlnumber"
run() { "$@" >>"$work/log" 2>&1 || { cat "$work/log"; exit 1; }; }

run openssl req -x509 -config "$work/ca.cnf" -extensions root -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
  -nodes -days $days -subj "/CN=Revocation Fuzzing CA" -keyout "$work/ca.key" -out "$work/ca.pem"
issue() { # name, extensions section, stem
  run openssl req -new -config "$work/ca.cnf" -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=$1" -keyout "$work/$3.key" -out "$work/$3.csr"
  run openssl ca -batch -notext -config "$work/ca.cnf" -extfile "$work/ca.cnf" -extensions "$2" \
    -in "$work/$3.csr" -out "$work/$3.pem"
}
issue "Fuzzing OCSP Responder" responder responder
issue "Fuzzing Signer" signer signer

respond() { # signer stem, request, output, further options
  run openssl ocsp -index "$work/index.txt" -CA "$work/ca.pem" -rsigner "$work/$1.pem" -rkey "$work/$1.key" \
    -ndays $days -reqin "$2" -respout "$3" ${4:-}
}
run openssl ocsp -issuer "$work/ca.pem" -sha256 -cert "$work/signer.pem" -no_nonce -reqout "$work/sha256.req"
run openssl ocsp -issuer "$work/ca.pem" -sha1 -cert "$work/signer.pem" -no_nonce -reqout "$work/sha1.req"
run openssl ocsp -issuer "$work/ca.pem" -sha256 -cert "$work/responder.pem" -no_nonce -reqout "$work/other.req"
respond responder "$work/sha256.req" "$ocsp/good-delegated"
respond ca "$work/sha1.req" "$ocsp/good-ca-sha1" -resp_no_certs
respond responder "$work/other.req" "$ocsp/other-certificate"
printf '\x30\x03\x0a\x01\x03' >"$ocsp/try-later"
run openssl crl -in <(openssl ca -gencrl -config "$work/ca.cnf" 2>/dev/null) -outform DER -out "$crl/empty.der"

run openssl ca -config "$work/ca.cnf" -revoke "$work/signer.pem" -crl_reason keyCompromise
respond responder "$work/sha256.req" "$ocsp/revoked-delegated"
run openssl ca -gencrl -config "$work/ca.cnf" -out "$crl/listing.pem"
run openssl crl -in "$crl/listing.pem" -outform DER -out "$crl/listing.der"

# A signature carrying the list and a reply in crls is made by the library's tests; here a plain
# one, whose crls the fuzzer fills.
printf 'Revocation fuzzing' >"$work/data"
run openssl cms -sign -binary -md sha256 -outform DER -in "$work/data" -signer "$work/signer.pem" \
  -inkey "$work/signer.key" -certfile "$work/ca.pem" -out "$values/signed"
run openssl cms -sign -binary -md sha256 -outform DER -nodetach -in "$work/data" -signer "$work/signer.pem" \
  -inkey "$work/signer.key" -nocerts -out "$values/attached-no-certificates"

cp "$work/ca.pem" "$out/ca.pem"
cp "$work/signer.pem" "$out/signer.pem"
date -u +%s >"$out/time"
