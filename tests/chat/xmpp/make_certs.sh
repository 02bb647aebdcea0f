#!/bin/sh
# Test certificates in directory $1: a test CA (ca.pem), a second CA nobody
# trusts, and server certificates (cert + key in one PEM each):
#   good.pem      example.test, signed by the test CA
#   wrongname.pem other.test, signed by the test CA
#   expired.pem   expired.test, signed by the test CA, expired in 2020
#   untrusted.pem untrusted.test, signed by the untrusted CA
#   wildcard.pem  *.example.test, signed by the test CA
#   partial.pem   c*.example.test (a partial wildcard), signed by the test CA
#   cnonly.pem    CN example.test and no subjectAltName, signed by the test CA
set -e
cd "$1"
q() { "$@" >/dev/null 2>&1; }
ca() {  # name subject
  q openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
ca ca "Lab Test CA"
ca rogue "Rogue Test CA"
cat > ca.cnf <<CNF
[ca]
default_ca = lab
[lab]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
[ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = \${ENV::SAN}
[noname]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
CNF
: > index.txt
echo 1000 > serial
leaf() {  # out cn ca start end [extensions]
  q openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2"
  SAN="DNS:$2" q openssl ca -batch -config ca.cnf -extensions "${6:-ext}" -cert "$3.pem" -keyfile "$3.key" \
    -in "$1.csr" -out "$1.crt" -startdate "$4" -enddate "$5" -notext
  cat "$1.crt" "$1.key" > "$1.pem"
}
now=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)
later=$(date -u -d '+3 day' +%Y%m%d%H%M%SZ)
leaf good example.test ca "$now" "$later"
leaf wrongname other.test ca "$now" "$later"
leaf expired expired.test ca 20200101000000Z 20200201000000Z
leaf untrusted untrusted.test rogue "$now" "$later"
leaf wildcard '*.example.test' ca "$now" "$later"
leaf partial 'c*.example.test' ca "$now" "$later"
leaf cnonly example.test ca "$now" "$later" noname
