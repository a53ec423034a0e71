#!/usr/bin/env bash
# Makes the keys, certificates and PFX files that the security tests use, in the folder given, once.
#
#   leaf.pfx      signer with its key, its intermediate and the root ("secret")
#   bob.pfx       a second recipient, self-signed ("secret"); empty.pfx the leaf under an empty password
#   nokey.pfx     certificates without any key
#   rsa*.pem      keys in every text form; *.b64 the same as bare base64 of DER
set -euo pipefail
out=$1
[[ -f $out/done ]] && exit 0
mkdir -p "$out"
cd "$out"

key() { openssl genrsa -traditional -out "$1" "$2" 2>/dev/null; }
der_b64() { openssl "$@" -outform DER 2>/dev/null | base64 -w0; }

key rsa2048.pem 2048
key rsa1024.pem 1024
key rsa3072.pem 3072
openssl pkcs8 -topk8 -nocrypt -in rsa2048.pem -out rsa2048.pk8.pem
openssl pkcs8 -topk8 -in rsa2048.pem -passout pass:secret -out rsa2048.encrypted.pem
openssl rsa -in rsa2048.pem -pubout -out rsa2048.pub.pem 2>/dev/null
openssl rsa -in rsa2048.pem -RSAPublicKey_out -out rsa2048.rsapub.pem 2>/dev/null
der_b64 rsa -in rsa2048.pem -traditional >rsa2048.b64
der_b64 pkcs8 -topk8 -nocrypt -in rsa2048.pem >rsa2048.pk8.b64
der_b64 rsa -in rsa2048.pem -pubout >rsa2048.pub.b64
der_b64 rsa -in rsa1024.pem -traditional >rsa1024.b64
der_b64 rsa -in rsa3072.pem -traditional >rsa3072.b64
openssl rsa -in rsa2048.pem -pubout -outform DER -out rsa2048.pub.der 2>/dev/null

# What the hash-and-sign tests compare with: PKCS #1 v1.5 signatures are deterministic.
printf 'The quick brown fox jumps over the lazy dog' >message.txt
openssl dgst -sha1 -sign rsa2048.pem -out message.sha1.sig message.txt
openssl dgst -sha256 -sign rsa2048.pem -out message.sha256.sig message.txt

# A chain: root, intermediate, leaf; and Bob on his own.
key root.key 2048
key inter.key 2048
key leaf.key 2048
key bob.key 2048
openssl req -x509 -new -key root.key -subj "/CN=Pelorin Test Root" -days 3650 -out root.pem \
  -addext basicConstraints=critical,CA:true -addext keyUsage=keyCertSign,cRLSign
openssl req -new -key inter.key -subj "/CN=Pelorin Test Intermediate" -out inter.csr
printf 'basicConstraints=critical,CA:true\nkeyUsage=keyCertSign,cRLSign\n' >inter.ext
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 0x1001 -days 3650 -extfile inter.ext \
  -out inter.pem 2>/dev/null
openssl req -new -key leaf.key -subj "/CN=Ann Signer/emailAddress=ann@example.com" -out leaf.csr
printf 'keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=emailProtection\nsubjectAltName=email:ann@example.com\n' >leaf.ext
openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -set_serial 0x012A -days 3650 -extfile leaf.ext \
  -out leaf.pem 2>/dev/null
openssl req -x509 -new -key bob.key -subj "/CN=Bob Recipient/emailAddress=bob@example.net" -days 3650 -out bob.pem \
  -addext keyUsage=digitalSignature,keyEncipherment -addext extendedKeyUsage=emailProtection
# A recipient whose key is not RSA, to which nothing can be encrypted here.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout carol.key \
  -subj "/CN=Carol Elliptic" -days 3650 -out carol.pem 2>/dev/null
cat inter.pem root.pem >chain.pem
openssl x509 -in leaf.pem -outform DER -out leaf.der

pfx() { openssl pkcs12 -export -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 "$@"; }
pfx -inkey leaf.key -in leaf.pem -certfile chain.pem -passout pass:secret -out leaf.pfx
pfx -inkey leaf.key -in leaf.pem -passout pass: -out empty.pfx
pfx -inkey bob.key -in bob.pem -passout pass:secret -out bob.pfx
pfx -nokeys -in leaf.pem -certfile chain.pem -passout pass:secret -out nokey.pfx
openssl dgst -sha256 -sign leaf.key -out message.leaf.sha256.sig message.txt
openssl dgst -sha1 -sign bob.key -out message.bob.sha1.sig message.txt
head -c 600 leaf.pfx >truncated.pfx

# Three certificates of one name that differ in the start of their validity, issued out of order.
mkdir -p dated
: >dated/index.txt
echo 1001 >dated/serial
printf '%s\n' '[ca]' 'default_ca = dated' '[dated]' 'database = dated/index.txt' 'new_certs_dir = dated' \
  'serial = dated/serial' 'default_md = sha256' 'policy = any' 'unique_subject = no' '[any]' 'commonName = supplied' \
  >dated.cnf
for day in 02 03 01; do
  openssl req -new -key bob.key -subj "/CN=Pelorin Dated $day" -out dated.csr
  openssl ca -batch -notext -config dated.cnf -cert root.pem -keyfile root.key -in dated.csr \
    -startdate "202001${day}000000Z" -enddate 20400101000000Z -out "dated$day.pem" 2>/dev/null
  pfx -inkey bob.key -in "dated$day.pem" -passout pass:secret -out "dated$day.pfx"
done
touch done
