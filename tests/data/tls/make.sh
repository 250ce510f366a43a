#!/bin/sh
# Regenerates the throwaway TLS identities of the HTTPS tests, valid for a
# century: a test CA; server.pem for 127.0.0.1 and localhost and other-host.pem
# for a name no test connects to, both signed by the CA and both for the key
# server.key. The keys protect nothing; never trust this CA outside a test.
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 36500 \
    -subj "/CN=Corvane Test CA" -keyout "$work/ca.key" -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out server.key
sign() { # <output> <common name> <subjectAltName>
    openssl req -new -key server.key -sha256 -subj "/CN=$2" -out "$work/req.csr"
    printf '%s\n' "basicConstraints=critical,CA:FALSE" \
        "keyUsage=critical,digitalSignature,keyEncipherment" \
        "extendedKeyUsage=serverAuth" "subjectAltName=$3" > "$work/ext"
    openssl x509 -req -in "$work/req.csr" -CA ca.pem -CAkey "$work/ca.key" \
        -CAcreateserial -CAserial "$work/ca.srl" -sha256 -days 36500 -extfile "$work/ext" -out "$1"
}
sign server.pem 127.0.0.1 "IP:127.0.0.1,DNS:localhost"
sign other-host.pem other.invalid "DNS:other.invalid"
