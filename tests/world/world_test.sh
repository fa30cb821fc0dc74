#!/usr/bin/env bash
# Starts the local world (tools/world/start) on free ports in a temporary folder and checks every origin
# with curl against the world's own CA: discovery, a whole sign-in with the authorization code flow and
# PKCE as the launcher runs it, the cloud's drives and WebDAV tree with their checksums, the website,
# the release hosts, the request log and the stop; then byte ranges, and worlds started with a flaky or a
# stalling connection against a client that resumes. Ends with "N passed, M failed"; exit 77 when Node.js
# is missing.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
world="$repo/tools/world"

for tool in node npm openssl curl unzip sha1sum md5sum sha256sum; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool fehlt (scripts/setup installiert es)"
        exit 77
    fi
done

work="$(mktemp -d)"
world_pids=()
cleanup() {
    for pid in "${world_pids[@]}"; do
        if kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok   - $1"; }
fail() { failed=$((failed + 1)); echo "FAIL - $1${2:+: $2}"; }
# check NAME ACTUAL EXPECTED: the two texts are equal (both are shown when they differ).
check() { if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "erwartet '$3', erhalten '$2'"; fi; }
# check_secret NAME ACTUAL EXPECTED: like check, but shows neither text.
check_secret() { if [ "$2" = "$3" ]; then pass "$1"; else fail "$1"; fi; }
# check_match NAME TEXT PATTERN: TEXT matches the extended regular expression.
check_match() { if grep -Eq -- "$3" <<<"$2"; then pass "$1"; else fail "$1" "'$2' passt nicht zu /$3/"; fi; }
check_true() { if eval "$2"; then pass "$1"; else fail "$1"; fi; }

# start_world NAME [OPTIONS...]: a world on free ports with its state in $work/NAME, its sample client in
# $work/NAME-client and its output in $work/NAME.out; reads its world.env. Its process is $world_pid.
start_world() {
    local name=$1
    shift
    "$world/start" --state-dir "$work/$name" --port-base auto --seed-client "$work/$name-client" \
        --stop-with-pid $$ "$@" >"$work/$name.out" 2>&1 &
    world_pid=$!
    world_pids+=("$world_pid")
    for _ in $(seq 1800); do
        [ -f "$work/$name/world.env" ] && break
        kill -0 "$world_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ ! -f "$work/$name/world.env" ]; then
        echo "Die Welt $name ist nicht gestartet:"
        cat "$work/$name.out"
        echo "$passed passed, $((failed + 1)) failed"
        exit 1
    fi
    # shellcheck disable=SC1090
    source "$work/$name/world.env"
}

# ---- Start ----
state="$work/state"
client="$work/state-client"
start_world state --plugin-tag v2.3.4

curl_world() { curl -sS --cacert "$WORLD_CA_BUNDLE" "$@"; }
# status_of ARGS...: the status code only; the body goes to $work/body, the head to $work/head.
status_of() { curl_world -o "$work/body" -D "$work/head" -w '%{http_code}' "$@"; }
location() { sed -n 's/^[Ll]ocation: \(.*\)\r$/\1/p' "$work/head"; }
# header NAME: the value of the header in the last answer's head.
header() { sed -n "s/^$1: \(.*\)\r\$/\1/Ip" "$work/head" | tail -1; }
# json PATH... < document: the value at the path (keys and array indexes); objects as JSON.
json() {
    node -e '
        let text = "";
        process.stdin.on("data", (chunk) => { text += chunk; }).on("end", () => {
            let value = JSON.parse(text);
            for (const key of process.argv.slice(1)) value = value?.[key];
            process.stdout.write(value === undefined || value === null ? "" :
                typeof value === "object" ? JSON.stringify(value) : String(value));
        });' "$@"
}
query_value() { node -e 'process.stdout.write(new URL(process.argv[1]).searchParams.get(process.argv[2]) ?? "")' "$1" "$2"; }
encode() { node -e 'process.stdout.write(encodeURIComponent(process.argv[1]))' "$1"; }
base64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
multistatus() { node "$here/multistatus.mjs" "$world" <"$work/body"; }

# signed_by_world FILE SIGNATURE: the signature (base64) over the file verifies with WORLD_RELEASE_KEY, the
# raw public key, put into its DER form for openssl.
signed_by_world() {
    { printf '\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00'; printf '%s' "$WORLD_RELEASE_KEY" | openssl base64 -d -A; } \
        >"$work/release-key.der"
    printf '%s' "$2" | openssl base64 -d -A >"$work/signature.bin"
    openssl pkeyutl -verify -pubin -keyform DER -inkey "$work/release-key.der" -rawin -in "$1" \
        -sigfile "$work/signature.bin" >/dev/null 2>&1
}

# ---- Certificates ----
curl -s -o /dev/null "$WORLD_CLOUD_ORIGIN/"
check "Ohne die CA der Welt schlägt die Prüfung des Zertifikats fehl" "$?" "60"
for origin in "$WORLD_CLOUD_ORIGIN" "$WORLD_PROVIDER_ISSUER" "$WORLD_WEBSITE_ORIGIN" "$WORLD_CLASSICUO_ORIGIN" "$WORLD_RELEASE_API_ORIGIN"; do
    check_match "$origin liegt auf 127.0.0.1 und antwortet über HTTPS" \
        "$origin $(curl_world -o /dev/null -w '%{http_code}' "$origin/nichts-hier")" '^https://127\.0\.0\.1:[0-9]+ 404$'
done
check "localhost gilt auch für das Zertifikat" \
    "$(curl_world -o /dev/null -w '%{http_code}' --resolve "localhost:${WORLD_CLOUD_ORIGIN##*:}:127.0.0.1" \
        "https://localhost:${WORLD_CLOUD_ORIGIN##*:}/nichts-hier")" "404"

# ---- Discovery ----
issuer_relation="http://openid.net/specs/connect/1.0/issuer"
webfinger="$WORLD_CLOUD_ORIGIN/.well-known/webfinger?resource=$(encode "$WORLD_CLOUD_ORIGIN")&rel=$(encode "$issuer_relation")&platform=desktop"
check "WebFinger antwortet" "$(status_of "$webfinger")" "200"
check "WebFinger nennt den Issuer des Anmeldedienstes" "$(json links 0 href <"$work/body")" "$WORLD_PROVIDER_ISSUER"
check "WebFinger nennt die Relation des Issuers" "$(json links 0 rel <"$work/body")" "$issuer_relation"
check "WebFinger nennt die Client-ID für desktop" \
    "$(json properties "http://opencloud.eu/ns/oidc/client_id" <"$work/body")" "$WORLD_CLIENT_ID"
check "WebFinger nennt die Scopes" \
    "$(json properties "http://opencloud.eu/ns/oidc/scopes" <"$work/body")" '["openid","profile","email"]'
check "WebFinger für eine fremde Ressource" \
    "$(status_of "$WORLD_CLOUD_ORIGIN/.well-known/webfinger?resource=$(encode https://cloud.example)&platform=desktop")" "404"
check "WebFinger ohne Ressource" "$(status_of "$WORLD_CLOUD_ORIGIN/.well-known/webfinger")" "400"
check "WebFinger ohne Plattform nennt keine Client-ID" \
    "$(curl_world "$WORLD_CLOUD_ORIGIN/.well-known/webfinger?resource=$(encode "$WORLD_CLOUD_ORIGIN")" | json properties)" ""

check "Das Dokument des Anmeldedienstes" "$(status_of "$WORLD_PROVIDER_ISSUER/.well-known/openid-configuration")" "200"
cp "$work/body" "$work/configuration.json"
config() { json "$@" <"$work/configuration.json"; }
check "Der Anmeldedienst nennt sich mit dem Issuer aus WebFinger" "$(config issuer)" "$WORLD_PROVIDER_ISSUER"
check "Der Anmeldedienst kennt PKCE nur mit S256" "$(config code_challenge_methods_supported)" '["S256"]'
for endpoint in authorization_endpoint token_endpoint userinfo_endpoint revocation_endpoint; do
    check_match "Der Anmeldedienst nennt $endpoint" "$(config "$endpoint")" "^$WORLD_PROVIDER_ISSUER/"
done
authorization_endpoint="$(config authorization_endpoint)"
token_endpoint="$(config token_endpoint)"
userinfo_endpoint="$(config userinfo_endpoint)"
revocation_endpoint="$(config revocation_endpoint)"

# ---- Sign-in: authorization code flow with PKCE and a loopback redirect ----
jar="$work/cookies"
# authorize PORT CHALLENGE [METHOD] [REDIRECT]: sends the browser to the authorization endpoint as the
# launcher does; the answer's status is in $auth_status, the state of the attempt in $state_value.
authorize() {
    local port=$1 challenge=$2 method=${3:-S256} redirect=${4:-http://127.0.0.1:$1/oidc/callback}
    state_value="$(openssl rand 32 | base64url)"
    local nonce
    nonce="$(openssl rand 32 | base64url)"
    local url="$authorization_endpoint?response_type=code&client_id=$(encode "$WORLD_CLIENT_ID")"
    url+="&redirect_uri=$(encode "$redirect")&scope=openid%20profile%20email&state=$state_value&nonce=$nonce"
    [ -n "$challenge" ] && url+="&code_challenge=$challenge&code_challenge_method=$method"
    auth_status="$(status_of -c "$jar" -b "$jar" "$url")"
}
absolute() { case "$1" in /*) echo "$WORLD_PROVIDER_ISSUER$1" ;; *) echo "$1" ;; esac; }
# follow: GET of the location of the last answer, with the browser's cookies.
follow() { status_of -c "$jar" -b "$jar" "$(absolute "$(location)")"; }
# redeem CODE VERIFIER REDIRECT: the token endpoint's answer in $work/body.
redeem() {
    status_of -d grant_type=authorization_code --data-urlencode "code=$1" --data-urlencode "redirect_uri=$3" \
        --data-urlencode "client_id=$WORLD_CLIENT_ID" --data-urlencode "code_verifier=$2" "$token_endpoint"
}

verifier="$(openssl rand 32 | base64url)"
challenge="$(printf '%s' "$verifier" | openssl dgst -sha256 -binary | base64url)"
redirect="http://127.0.0.1:51234/oidc/callback"
authorize 51234 "$challenge"
check "Die Autorisierung schickt zur Anmeldeseite" "$auth_status" "303"
check_match "Die Anmeldeseite liegt unter /interaction/" "$(location)" '^/interaction/[^/]+$'
interaction="$(absolute "$(location)")"
check "Die Anmeldeseite wird gezeigt" "$(follow)" "200"
login_page="$(cat "$work/body")"
check_match "Die Anmeldeseite ist deutsch" "$login_page" '<html lang="de">.*|Benutzername'
for field in 'id="anmeldung"' 'name="username"' 'id="username"' 'name="password"' 'id="password"' 'id="anmelden"'; do
    check_match "Die Anmeldeseite hat $field" "$login_page" "$field"
done
check "Ein falsches Passwort führt nicht weiter" \
    "$(status_of -c "$jar" -b "$jar" -d username=spieler -d password=falsch "$interaction/login")" "200"
check_match "Ein falsches Passwort wird auf deutsch gemeldet" "$(cat "$work/body")" 'id="fehler".*Benutzername oder Passwort ist falsch'
check "Die richtigen Zugangsdaten führen zurück zur Autorisierung" \
    "$(status_of -c "$jar" -b "$jar" --data-urlencode "username=$WORLD_ACCOUNT_USER" \
        --data-urlencode "password=$WORLD_ACCOUNT_PASSWORD" "$interaction/login")" "303"
check "Die Autorisierung leitet zum Launcher weiter" "$(follow)" "303"
callback="$(location)"
check_match "Die Weiterleitung geht an den Loopback-Port des Launchers" "$callback" '^http://127\.0\.0\.1:51234/oidc/callback\?'
check_secret "Die Weiterleitung bringt den State des Versuchs zurück" "$(query_value "$callback" state)" "$state_value"
check "Die Weiterleitung nennt den Issuer" "$(query_value "$callback" iss)" "$WORLD_PROVIDER_ISSUER"
code="$(query_value "$callback" code)"
check_true "Die Weiterleitung bringt einen Code" '[ -n "$code" ]'

check "Der Code wird mit dem Verifier eingelöst" "$(redeem "$code" "$verifier" "$redirect")" "200"
access_token="$(json access_token <"$work/body")"
check_true "Der Anmeldedienst stellt einen Access Token aus" '[ -n "$access_token" ]'
check_true "Der Anmeldedienst stellt einen ID Token aus" '[ -n "$(json id_token <"$work/body")" ]'

check "Userinfo mit dem Access Token" "$(status_of -H "Authorization: Bearer $access_token" "$userinfo_endpoint")" "200"
check "Userinfo nennt das Konto" "$(json preferred_username <"$work/body")" "$WORLD_ACCOUNT_USER"

secrets=("$code" "$verifier" "$state_value" "$access_token")

# confirmed_sign_in PORT: a further sign-in in the browser that is signed in already, so the provider only
# asks to confirm; another loopback port each time. Leaves the confirmation page's status and text in
# $confirm_status and $confirm_page, and the attempt's redirect, code, verifier and redirect URI in
# $seen_callback, $seen_code, $seen_verifier and $seen_redirect.
confirmed_sign_in() {
    seen_verifier="$(openssl rand 32 | base64url)"
    seen_redirect="http://127.0.0.1:$1/oidc/callback"
    authorize "$1" "$(printf '%s' "$seen_verifier" | openssl dgst -sha256 -binary | base64url)"
    confirm_status="$(follow)"
    confirm_page="$(cat "$work/body")"
    local confirm
    confirm="$(sed -n 's/.*id="bestaetigung" method="post" action="\([^"]*\)".*/\1/p' "$work/body")"
    status_of -c "$jar" -b "$jar" -X POST "$(absolute "$confirm")" >/dev/null
    follow >/dev/null
    seen_callback="$(location)"
    seen_code="$(query_value "$seen_callback" code)"
    secrets+=("$seen_code" "$seen_verifier" "$state_value")
}
confirmed_sign_in 40404
check "Eine zweite Anmeldung im selben Browser fragt nur nach Bestätigung" "$confirm_status" "200"
check_match "Die Bestätigungsseite nennt das Konto" "$confirm_page" "id=\"konto\">$WORLD_ACCOUNT_USER<"
check_match "Die zweite Anmeldung leitet an ihren eigenen Port weiter" "$seen_callback" '^http://127\.0\.0\.1:40404/oidc/callback\?'
check "Ein falscher Verifier wird abgelehnt" "$(redeem "$seen_code" "$verifier" "$seen_redirect")" "400"
check "Der falsche Verifier gibt invalid_grant" "$(json error <"$work/body")" "invalid_grant"

authorize 40405 "$(printf '%s' "$verifier" | openssl dgst -sha256 -binary | base64url)"
follow >/dev/null
abort="$(sed -n 's/.*id="abbruch" method="post" action="\([^"]*\)".*/\1/p' "$work/body")"
status_of -c "$jar" -b "$jar" -X POST "$(absolute "$abort")" >/dev/null
follow >/dev/null
check "Abbrechen meldet access_denied an den Launcher" "$(query_value "$(location)" error)" "access_denied"

authorize 40406 ""
check "Ohne PKCE wird die Autorisierung abgelehnt" "$(query_value "$(location)" error)" "invalid_request"
authorize 40407 "$verifier" plain
check "PKCE mit plain wird abgelehnt" "$(query_value "$(location)" error)" "invalid_request"
authorize 40408 "$challenge" S256 "http://cloud.example:40408/oidc/callback"
check "Eine Weiterleitung an einen fremden Rechner wird nicht ausgeführt" "$auth_status $(location)" "400 "
authorize 40409 "$challenge" S256 "http://127.0.0.1:40409/anders"
check "Eine Weiterleitung an einen anderen Pfad wird nicht ausgeführt" "$auth_status $(location)" "400 "
check_match "Der Anmeldedienst meldet Fehler auf deutsch" "$(cat "$work/body")" 'Die Anmeldung ist fehlgeschlagen'

# ---- Cloud: drives and WebDAV ----
bearer=(-H "Authorization: Bearer $access_token")
forged_token="$(openssl rand 32 | base64url)"
drives="$WORLD_CLOUD_ORIGIN/graph/v1.0/me/drives?\$filter=$(encode "driveType eq 'project'")"
check "Die Spaces ohne Anmeldung" "$(status_of -H 'OCS-APIREQUEST: true' "$drives")" "401"
check "Die Spaces mit einem erfundenen Token" "$(status_of -H "Authorization: Bearer $forged_token" "$drives")" "401"
check "Die Spaces mit dem Access Token" "$(status_of "${bearer[@]}" -H 'OCS-APIREQUEST: true' "$drives")" "200"
check "Der Space +client ist der erste Projekt-Space" "$(json value 0 name <"$work/body")" "+client"
check "Der Space +client hat die Id aus world.env" "$(json value 0 id <"$work/body")" "$WORLD_CLIENT_SPACE_ID"
check "Der Filter lässt nur Projekt-Spaces durch" \
    "$(node -e 'const d=JSON.parse(require("fs").readFileSync(0,"utf8")); console.log([...new Set(d.value.map((s)=>s.driveType))].join())' <"$work/body")" "project"
check "Ohne Filter ist auch der persönliche Space dabei" \
    "$(curl_world "${bearer[@]}" "$WORLD_CLOUD_ORIGIN/graph/v1.0/me/drives" |
        node -e 'const d=JSON.parse(require("fs").readFileSync(0,"utf8")); console.log(d.value.some((s)=>s.driveType==="personal"))')" "true"

space_path="/dav/spaces/$WORLD_CLIENT_SPACE_ID"
propfind_body='<?xml version="1.0" encoding="utf-8"?>
<D:propfind xmlns:D="DAV:"><D:prop xmlns:oc="http://owncloud.org/ns"><D:getlastmodified/><D:getetag/><D:getcontenttype/><D:getcontentlength/><D:displayname/><oc:name/><D:resourcetype/><oc:checksums/><oc:unbekannt/></D:prop></D:propfind>'
propfind() { # PATH [DEPTH] [curl arguments...]
    local path=$1 depth=${2:-1}
    shift $(($# < 2 ? $# : 2))
    status_of -X PROPFIND -H "Depth: $depth" -H 'Content-Type: application/xml; charset=utf-8' \
        --data-binary "$propfind_body" "$@" "$WORLD_CLOUD_ORIGIN$path"
}
check "PROPFIND ohne Anmeldung" "$(propfind "$space_path/Varnholm")" "401"
check "PROPFIND mit einem erfundenen Token" "$(propfind "$space_path/Varnholm" 1 -H "Authorization: Bearer $forged_token")" "401"
check "PROPFIND des Spielordners mit dem Access Token" "$(propfind "$space_path/Varnholm" 1 "${bearer[@]}")" "207"
listing="$(multistatus)"
encoded_space="$(encode "$WORLD_CLIENT_SPACE_ID")"
check "Der erste Eintrag ist der Ordner selbst" "$(head -1 <<<"$listing" | cut -f1,2)" "/dav/spaces/$encoded_space/Varnholm/	yes"
check "Der Ordner listet Dateien und Unterordner mit Namen" "$(tail -n +2 <<<"$listing" | cut -f2,3 | tr '\t\n' ':,')" \
    "yes:Karten,yes:Leer,yes:Texte,no:art.mul,no:hues.mul,no:tiledata.mul,"
check "Eine Datei hat die SHA1- und MD5-Prüfsumme ihres Inhalts" "$(grep -P '\tart\.mul\t' <<<"$listing" | cut -f4,5)" \
    "$(sha1sum "$client/art.mul" | cut -d' ' -f1)	$(md5sum "$client/art.mul" | cut -d' ' -f1)"
check "Unbekannte Eigenschaften kommen mit 404" "$(head -1 <<<"$listing" | cut -f6)" \
    "getcontenttype,getcontentlength,checksums,unbekannt"
check "Eine Datei nennt ihre Länge" "$(grep -P '\tart\.mul\t' <<<"$listing" | cut -f8)" "$(stat -c %s "$client/art.mul")"
check_match "Die Prüfsummen stehen als ein Kind-Element auf einer Zeile" "$(cat "$work/body")" \
    '<oc:checksums><oc:checksum>SHA1:[0-9a-f]{40} MD5:[0-9a-f]{32}</oc:checksum></oc:checksums>'

texts_href="$(grep -P '\tTexte\t' <<<"$listing" | cut -f1)"
check "PROPFIND über den href eines Unterordners" "$(propfind "$texts_href" 1 "${bearer[@]}")" "207"
texts="$(multistatus)"
greeting_href="$(grep -P '\tBegrüßung\.txt\t' <<<"$texts" | cut -f1)"
check "Ein Name mit Umlauten steht kodiert im href" "$greeting_href" "${texts_href}Begr%C3%BC%C3%9Fung.txt"
check "Die Prüfsumme der Datei mit Umlauten" "$(grep -P '\tBegrüßung\.txt\t' <<<"$texts" | cut -f4)" \
    "$(sha1sum "$client/Texte/Begrüßung.txt" | cut -d' ' -f1)"
check_true "Ein Name mit Leerzeichen steht kodiert im href" "grep -q 'Regeln%20des%20Reichs.txt' <<<\"\$texts\""
check "Ein leerer Unterordner listet nur sich selbst" \
    "$(propfind "$space_path/Varnholm/Leer" 1 "${bearer[@]}" >/dev/null; multistatus | cut -f2 | tr '\n' ',')" "yes,"
check "PROPFIND mit Depth 0 nennt nur den Ordner" \
    "$(propfind "$space_path/Varnholm" 0 "${bearer[@]}" >/dev/null; multistatus | cut -f1 | tr '\n' ',')" \
    "/dav/spaces/$encoded_space/Varnholm/,"
check "PROPFIND mit Depth infinity wird abgelehnt" "$(propfind "$space_path/Varnholm" infinity "${bearer[@]}")" "403"
check "PROPFIND mit kaputtem XML" "$(status_of -X PROPFIND -H 'Depth: 1' --data-binary '<D:propfind' "${bearer[@]}" \
    "$WORLD_CLOUD_ORIGIN$space_path/Varnholm")" "400"
check "PROPFIND ohne Inhalt liefert alle Eigenschaften" \
    "$(status_of -X PROPFIND -H 'Depth: 1' "${bearer[@]}" "$WORLD_CLOUD_ORIGIN$space_path/Varnholm" >/dev/null
        multistatus | grep -P '\tart\.mul\t' | cut -f4)" "$(sha1sum "$client/art.mul" | cut -d' ' -f1)"
check "Ein Pfad, der den Space verlässt, wird nicht gefunden" \
    "$(status_of --path-as-is "${bearer[@]}" "$WORLD_CLOUD_ORIGIN$space_path/Varnholm/../../../world.env")" "404"
check "Ein unbekannter Space wird nicht gefunden" "$(propfind "/dav/spaces/unbekannt/Varnholm" 1 "${bearer[@]}")" "404"
check "Die Cloud nimmt keine Dateien an" \
    "$(status_of -X PUT --data-binary x "${bearer[@]}" "$WORLD_CLOUD_ORIGIN$space_path/Varnholm/neu.txt")" "405"

check "GET der Datei mit Umlauten über ihren href" "$(status_of "${bearer[@]}" -H 'Translate: f' "$WORLD_CLOUD_ORIGIN$greeting_href")" "200"
check_true "GET liefert den Inhalt der Datei" "cmp -s '$work/body' '$client/Texte/Begrüßung.txt'"
check "GET ohne Anmeldung" "$(status_of "$WORLD_CLOUD_ORIGIN$greeting_href")" "401"

# ---- Cloud: byte ranges ----
art_url="$WORLD_CLOUD_ORIGIN$space_path/Varnholm/art.mul"
art_size="$(stat -c %s "$client/art.mul")"
check "GET der ganzen Datei" "$(status_of "${bearer[@]}" "$art_url")" "200"
art_etag="$(header ETag)"
art_changed="$(header Last-Modified)"
check "GET nennt das ETag der Liste" "$art_etag" "$(grep -P '\tart\.mul\t' <<<"$listing" | cut -f7)"
check_match "Das ETag ist stark" "$art_etag" '^"[^"]+"$'
check_match "GET nennt die Zeit der letzten Änderung" "$art_changed" ' GMT$'
check "GET sagt, dass es Bereiche gibt" "$(header Accept-Ranges)" "bytes"
# range_case NAME STATUS CONTENT_RANGE FIRST LENGTH [curl arguments...]: a GET of art.mul with the arguments
# answers STATUS with the Content-Range ("" for none) and the LENGTH bytes of the file from byte FIRST
# ("-": the body is not the file's).
range_case() {
    local name=$1 status=$2 content_range=$3 first=$4 length=$5
    shift 5
    check "$name: Status und Content-Range" "$(status_of "${bearer[@]}" "$@" "$art_url") $(header Content-Range)" \
        "$status $content_range"
    if [ "$length" != - ]; then
        # Compared without a pipe: under pipefail, tail cut off by head's early exit would fail the check.
        check_true "$name: die Bytes ab $first" \
            "[ \"\$(stat -c %s '$work/body')\" = $length ] && cmp -s -i $first:0 -n $length '$client/art.mul' '$work/body'"
    fi
}
last=$((art_size - 1))
range_case "Ein Bereich bis zum Ende" 206 "bytes 1000-$last/$art_size" 1000 $((art_size - 1000)) -H 'Range: bytes=1000-'
range_case "Ein Bereich mit Ende" 206 "bytes 10-19/$art_size" 10 10 -H 'Range: bytes=10-19'
range_case "Die letzten Bytes" 206 "bytes $((art_size - 100))-$last/$art_size" $((art_size - 100)) 100 -H 'Range: bytes=-100'
range_case "Ein Ende hinter der Datei" 206 "bytes 1000-$last/$art_size" 1000 $((art_size - 1000)) -H "Range: bytes=1000-$((art_size + 50))"
range_case "If-Range mit dem ETag" 206 "bytes 1000-$last/$art_size" 1000 $((art_size - 1000)) \
    -H 'Range: bytes=1000-' -H "If-Range: $art_etag"
range_case "If-Range mit der Zeit der letzten Änderung" 206 "bytes 1000-$last/$art_size" 1000 $((art_size - 1000)) \
    -H 'Range: bytes=1000-' -H "If-Range: $art_changed"
range_case "If-Range mit einem anderen ETag" 200 "" 0 "$art_size" -H 'Range: bytes=1000-' -H 'If-Range: "anders"'
range_case "If-Range mit dem ETag als schwachem" 200 "" 0 "$art_size" -H 'Range: bytes=1000-' -H "If-Range: W/$art_etag"
range_case "If-Range mit einer früheren Zeit" 200 "" 0 "$art_size" \
    -H 'Range: bytes=1000-' -H 'If-Range: Thu, 01 Jan 2015 00:00:00 GMT'
range_case "Mehrere Bereiche" 200 "" 0 "$art_size" -H 'Range: bytes=0-9,20-29'
range_case "Ein Bereich anderer Einheit" 200 "" 0 "$art_size" -H 'Range: items=1-'
range_case "Ein Anfang hinter dem Ende" 416 "bytes */$art_size" 0 - -H "Range: bytes=$art_size-"
range_case "Ein Anfang hinter dem Ende mit einem anderen ETag" 200 "" 0 "$art_size" \
    -H "Range: bytes=$art_size-" -H 'If-Range: "anders"'

printf 'Neu in Varnholm.\n' >>"$client/art.mul"
check "If-Range mit dem ETag von vor einer Änderung gibt die ganze Datei" \
    "$(status_of "${bearer[@]}" -H 'Range: bytes=1000-' -H "If-Range: $art_etag" "$art_url")" "200"
check_true "Nach einer Änderung nennt GET ein anderes ETag" '[ "$(header ETag)" != "$art_etag" ]'
check "Eine geänderte Datei bekommt eine neue Prüfsumme" \
    "$(propfind "$space_path/Varnholm" 1 "${bearer[@]}" >/dev/null; multistatus | grep -P '\tart\.mul\t' | cut -f4)" \
    "$(sha1sum "$client/art.mul" | cut -d' ' -f1)"

check "Den Access Token widerrufen" "$(status_of --data-urlencode "token=$access_token" -d token_type_hint=access_token \
    --data-urlencode "client_id=$WORLD_CLIENT_ID" "$revocation_endpoint")" "200"
check "PROPFIND mit dem widerrufenen Token" "$(propfind "$space_path/Varnholm" 1 "${bearer[@]}")" "401"
check "Userinfo mit dem widerrufenen Token" "$(status_of "${bearer[@]}" "$userinfo_endpoint")" "401"

confirmed_sign_in 40410
redeem "$seen_code" "$seen_verifier" "$seen_redirect" >/dev/null
replayed=(-H "Authorization: Bearer $(json access_token <"$work/body")")
secrets+=("$(json access_token <"$work/body")")
check "Der Token einer weiteren Anmeldung öffnet die Cloud" "$(propfind "$space_path/Varnholm" 1 "${replayed[@]}")" "207"
check "Ein Code gilt nur einmal" "$(redeem "$seen_code" "$seen_verifier" "$seen_redirect")" "400"
check "Der zweite Versuch mit dem Code wird als invalid_grant abgelehnt" "$(json error <"$work/body")" "invalid_grant"
check "Ein zweimal eingelöster Code entwertet den Token, den er brachte" \
    "$(propfind "$space_path/Varnholm" 1 "${replayed[@]}")" "401"

# ---- Website ----
check "Die Launcher-Downloads" "$(status_of "$WORLD_WEBSITE_ORIGIN/api/launcher-downloads")" "200"
check "Der Algorithmus ist sha256" "$(json Algorithm <"$work/body")" "sha256"
launcher_version="$(sed -n 's/^project(RODazuvavi VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")"
check "Veröffentlicht ist der Launcher dieses Stands" "$(json Files 0 Name <"$work/body")" "RODazuvavi-$launcher_version-linux-x64.zip"
archive_url="$(json Files 0 Url <"$work/body")"
archive_checksum="$(json Files 0 Checksum <"$work/body")"
archive_size="$(json Files 0 Size <"$work/body")"
check_match "Die Url ist absolut und liegt auf der Website" "$archive_url" "^$WORLD_WEBSITE_ORIGIN/"
check "Das Archiv wird ausgeliefert" "$(status_of "$archive_url")" "200"
check "Die Prüfsumme passt zum ausgelieferten Archiv" "$(sha256sum "$work/body" | cut -d' ' -f1)" "$archive_checksum"
check "Die Größe passt zum ausgelieferten Archiv" "$(stat -c %s "$work/body")" "$archive_size"
cp "$work/body" "$work/served.zip"
check_true "Die Signatur des Archivs ist mit dem Schlüssel der Welt gültig" \
    "signed_by_world '$work/served.zip' '$(json Files 0 Signature < <(curl_world "$WORLD_WEBSITE_ORIGIN/api/launcher-downloads"))'"
# The key is base64 and may hold "+" and "/", so it is compared as a whole word, not as a pattern.
check "world.env nennt den öffentlichen Schlüssel für den Launcher" \
    "$(tr ' ' '\n' <<<"$WORLD_CMAKE_ARGS" | grep -Fx -- "-DRODAZUVAVI_RELEASE_KEYS=$WORLD_RELEASE_KEY")" \
    "-DRODAZUVAVI_RELEASE_KEYS=$WORLD_RELEASE_KEY"
check "Der Schlüssel der Welt liegt in ihrem Zustand, nur für ihren Eigentümer lesbar" \
    "$WORLD_RELEASE_KEY_FILE $(stat -c %a "$WORLD_RELEASE_KEY_FILE")" "$state/signing/release-key.pem 600"
printf 'neues Archiv' >"$WORLD_LAUNCHER_DOWNLOADS/RODazuvavi-9.8.7.6-linux-x64.zip"
printf 'halb kopiert' >"$WORLD_LAUNCHER_DOWNLOADS/RODazuvavi-9.9.9.9-linux-x64.zip.part"
# Ed25519 signs deterministically: the signature with the world's key is the one the website names.
check "Ein abgelegtes Archiv erscheint mit seiner Prüfsumme und Signatur" \
    "$(curl_world "$WORLD_WEBSITE_ORIGIN/api/launcher-downloads" | json Files 1)" \
    "{\"Name\":\"RODazuvavi-9.8.7.6-linux-x64.zip\",\"Size\":12,\"Checksum\":\"$(printf 'neues Archiv' | sha256sum | cut -d' ' -f1)\",\"Url\":\"$WORLD_WEBSITE_ORIGIN/downloads/launcher/RODazuvavi-9.8.7.6-linux-x64.zip\",\"Signature\":\"$(printf 'neues Archiv' >"$work/new.zip"; openssl pkeyutl -sign -inkey "$WORLD_RELEASE_KEY_FILE" -rawin -in "$work/new.zip" | openssl base64 -A)\"}"
check "Ein halb kopiertes Archiv erscheint nicht" "$(curl_world "$WORLD_WEBSITE_ORIGIN/api/launcher-downloads" | json Files 2)" ""

check "Die Forum-API" "$(status_of "$WORLD_WEBSITE_ORIGIN/forum/api/view/1?limit=1&sort=desc&subtitle=Update")" "200"
check "Die Forum-API liefert den neuesten Update-Beitrag" "$(json 0 mess_id <"$work/body")/$(json 0 subtitel <"$work/body")" "412/Update"
check "Die Forum-API liefert nur so viele Beiträge wie verlangt" "$(json 1 <"$work/body")" ""
check_match "Das Datum hat die Form des Forums" "$(json 0 written_at <"$work/body")" '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$'
check_match "Der Beitrag ist deutsches HTML" "$(json 0 html_body <"$work/body")" '<p>.*Höhlen'

# ---- Release hosts ----
release_api="$WORLD_RELEASE_API_ORIGIN/repos/$WORLD_RELEASE_OWNER/REDODOruriz/releases/latest"
check "Das neueste Plugin-Release" "$(status_of -A RODazuvavi -H 'Accept: application/vnd.github+json' "$release_api")" "200"
check "Das Release trägt den Tag" "$(json tag_name <"$work/body")" "v2.3.4"
check "Das erste Asset ist das Zip des Plugins" "$(json assets 0 name <"$work/body")" "REDODOruriz-v2.3.4.zip"
plugin_url="$(json assets 0 browser_download_url <"$work/body")"
plugin_digest="$(json assets 0 digest <"$work/body")"
check "Das Plugin-Zip wird über eine Weiterleitung ausgeliefert" "$(status_of -L "$plugin_url")" "200"
check "Der Digest des Assets passt zum Plugin-Zip" "sha256:$(sha256sum "$work/body" | cut -d' ' -f1)" "$plugin_digest"
check_match "Das Plugin-Zip enthält REDODOruriz.dll" "$(unzip -Z1 "$work/body")" '^REDODOruriz\.dll$'
check "Ohne User-Agent verweigert die Release-API" "$(status_of -A '' "$release_api")" "403"
check "Ein anderer Besitzer hat kein Plugin" \
    "$(status_of -A RODazuvavi "$WORLD_RELEASE_API_ORIGIN/repos/jemand/REDODOruriz/releases/latest")" "404"

classicuo="$WORLD_CLASSICUO_ORIGIN/ClassicUO/deploy/releases/latest/download/ClassicUOLauncher-linux-x64-release.zip"
check "Der ClassicUO-Launcher wird über eine Weiterleitung ausgeliefert" "$(status_of -L "$classicuo")" "200"
mkdir -p "$work/cuo"
unzip -q "$work/body" -d "$work/cuo"
check_true "Der ClassicUO-Launcher ist ausführbar" "[ -x '$work/cuo/ClassicUOLauncher' ]"
WORLD_CUO_RECORD="$work/cuo/aufrufe.log" "$work/cuo/ClassicUOLauncher" create-profile "--name=Varnholm Testserver" --port=2595 >/dev/null
check "Der ClassicUO-Launcher zeichnet seine Argumente zeilenweise auf" "$(grep -v '^#' "$work/cuo/aufrufe.log" | tr '\n' '|')" \
    "create-profile|--name=Varnholm Testserver|--port=2595|"
check "Die Windows-Archive gibt es in der Welt nicht" \
    "$(status_of -L "$WORLD_CLASSICUO_ORIGIN/ClassicUO/deploy/releases/latest/download/ClassicUOLauncher-win-x64-release.zip")" "404"

# ---- Request log ----
log="$(cat "$WORLD_LOG")"
check_log() { if grep -Eq -- "$2" <<<"$log"; then pass "$1"; else fail "$1" "keine Zeile passt zu /$2/"; fi; }
check_log "Das Protokoll nennt Methode, Pfad und Status" " cloud PROPFIND /dav/spaces/[^ ]+/Varnholm/Texte/ 207$"
check_log "Das Protokoll nennt die Token-Anfrage" " provider POST /token 200$"
check_log "Das Protokoll verbirgt State und Challenge der Autorisierung" 'state=REDACTED&nonce=REDACTED&code_challenge=REDACTED&'
check_log "Das Protokoll verbirgt die Sitzung der Anmeldeseite" ' provider POST /interaction/REDACTED/login 303$'
check_log "Das Protokoll nennt bei GET den verlangten Bereich und die gesendeten Bytes" \
    " cloud GET /dav/spaces/[^ ]+/Varnholm/art\\.mul 206 range=bytes=1000- sent=$((art_size - 1000))$"
check_log "Das Protokoll nennt bei GET ohne Range alle gesendeten Bytes" \
    " cloud GET /dav/spaces/[^ ]+/Varnholm/art\\.mul 200 range=- sent=$art_size$"
check_true "Das Protokoll nennt keine Formularfelder" "! grep -q 'password' '$WORLD_LOG'"
for secret in "${secrets[@]}" "$forged_token"; do
    if grep -qF -- "$secret" "$WORLD_LOG" "$work/state.out"; then
        fail "Ein Geheimnis steht im Protokoll"
    else
        pass "Ein Geheimnis steht nicht im Protokoll"
    fi
done

# ---- Stop ----
kill -TERM "$world_pid"
wait "$world_pid"
check "Die Welt endet auf SIGTERM ohne Fehler" "$?" "0"
world_pid=""
check_true "Nach dem Ende gibt es kein world.env mehr" "[ ! -e '$state/world.env' ]"

# ---- A bad connection ----
# Worlds whose cloud fails on purpose, and a client that gets through as the launcher should: each
# request at most 3 times (a path fails at most twice in a row), after a 503 waiting as Retry-After says,
# after a cut continuing with Range and If-Range from the bytes it has, against the stalling world with a
# stall limit of its own.
client_files=(art.mul hues.mul tiledata.mul Karten/map0.mul Karten/Höhlen/dungeon1.mul Texte/Begrüßung.txt
    "Texte/Regeln des Reichs.txt")
client_folders=(Varnholm Varnholm/Karten Varnholm/Texte)
# The space and each folder and file of the client as they stand in a URL, every segment encoded; the
# same in every world.
declare -A encoded=()
while IFS=$'\t' read -r plain coded; do
    encoded[$plain]="$coded"
done < <(node -e 'for (const p of process.argv.slice(1)) console.log(`${p}\t${p.split("/").map(encodeURIComponent).join("/")}`)' \
    "$WORLD_CLIENT_SPACE_ID" "${client_folders[@]}" "${client_files[@]/#/Varnholm/}")
# dav_url PATH: the address of a folder or file of the client in the world whose world.env was read last.
dav_url() { printf '%s/dav/spaces/%s/%s' "$WORLD_CLOUD_ORIGIN" "${encoded[$WORLD_CLIENT_SPACE_ID]}" "${encoded[$1]}"; }
# sign_in: the sign-in at the world whose world.env was read last, without checks; leaves $bearer.
sign_in() {
    jar="$work/cookies-$WORLD_PID"
    curl_world -o "$work/configuration.json" "$WORLD_PROVIDER_ISSUER/.well-known/openid-configuration"
    authorization_endpoint="$(config authorization_endpoint)"
    token_endpoint="$(config token_endpoint)"
    local verifier
    verifier="$(openssl rand 32 | base64url)"
    authorize 40411 "$(printf '%s' "$verifier" | openssl dgst -sha256 -binary | base64url)"
    status_of -c "$jar" -b "$jar" --data-urlencode "username=$WORLD_ACCOUNT_USER" \
        --data-urlencode "password=$WORLD_ACCOUNT_PASSWORD" "$(absolute "$(location)")/login" >/dev/null
    follow >/dev/null
    redeem "$(query_value "$(location)" code)" "$verifier" "http://127.0.0.1:40411/oidc/callback" >/dev/null
    bearer=(-H "Authorization: Bearer $(json access_token <"$work/body")")
}
stall_limit=()
# attempt [curl arguments...] URL: one try, its status in $last_status; appends "<status>:<curl's exit
# code>" to $trace, and for a 503 "@<Retry-After>", after which it waits that long. Succeeds when the
# answer came whole.
attempt() {
    local code
    last_status="$(status_of "${bearer[@]}" "${stall_limit[@]}" "$@" 2>/dev/null)"
    code=$?
    trace+="$last_status:$code"
    if [ "$last_status" = 503 ]; then
        trace+="@$(header Retry-After)"
        sleep "$(header Retry-After)"
    fi
    trace+=" "
    [ "$code" = 0 ] && [[ "$last_status" = 20[067] ]]
}
# fetch_resuming PATH FILE: the file at PATH of the +client space into FILE.
fetch_resuming() {
    local etag="" resume=() url
    url="$(dav_url "$1")"
    : >"$2"
    for _ in 1 2 3; do
        attempt "${resume[@]}" "$url"
        local whole=$?
        case "$last_status" in
        200) cp "$work/body" "$2" && etag="$(header ETag)" ;;
        206) cat "$work/body" >>"$2" ;;
        esac
        [ "$whole" = 0 ] && return 0
        [ -s "$2" ] && resume=(-H "Range: bytes=$(stat -c %s "$2")-" -H "If-Range: $etag")
    done
    return 1
}
# list_retrying PATH: a PROPFIND of PATH in the +client space, at most 3 times.
list_retrying() {
    local url
    url="$(dav_url "$1")"
    for _ in 1 2 3; do
        attempt -X PROPFIND -H 'Depth: 1' --data-binary "$propfind_body" "$url" && return 0
    done
    return 1
}
# flaky_world NAME: a world with a flaky line of the test's seed, the client's folders listed and all its
# files fetched; the attempts are in $trace, each file beside the world's in $work/NAME-fetched. With this
# seed the line cuts downloads, answers GETs and PROPFINDs 503, and would fail the listing of Texte four
# times in a row but for the limit of two.
flaky_world() {
    start_world "$1" --flaky 0.5 --seed 5
    sign_in
    trace=""
    for folder in "${client_folders[@]}"; do
        check_true "Über die wackelige Leitung kommt die Liste von $folder an" "list_retrying '$folder'"
    done
    for file in "${client_files[@]}"; do
        mkdir -p "$(dirname "$work/$1-fetched/$file")"
        fetch_resuming "Varnholm/$file" "$work/$1-fetched/$file"
        check_true "Über die wackelige Leitung kommt $file ganz an" "cmp -s '$work/$1-fetched/$file' '$work/$1-client/$file'"
    done
}
flaky_world flaky
flaky_trace="$trace"
check_match "Die wackelige Leitung bricht Downloads mitten im Inhalt ab" "$flaky_trace" '20[06]:(18|56) '
check_match "Nach einem Abbruch geht es mit Range an der Stelle weiter" "$flaky_trace" '20[06]:(18|56) 206:0 '
check_match "Die wackelige Leitung antwortet 503 mit Retry-After 1" "$flaky_trace" '503:0@1 '
flaky_world flaky-again
check "Derselbe Seed gibt dieselben Fehler" "$trace" "$flaky_trace"

start_world stall --stall 5
# Below 100 kB/s for 2 s: on loopback only a stall is that slow.
stall_limit=(-Y 100000 -y 2)
sign_in
trace=""
fetch_resuming Varnholm/art.mul "$work/stalled-art.mul"
check "Der erste große Download hängt, bis der Client aufgibt, der nächste setzt fort" "$trace" "200:28 206:0 "
check_true "Nach dem Hängen kommt die Datei ganz an" "cmp -s '$work/stalled-art.mul' '$work/stall-client/art.mul'"
stalled_half=$(($(stat -c %s "$work/stall-client/art.mul") / 2))
log="$(cat "$WORLD_LOG")"
check_log "Das Protokoll zeigt den hängenden Download mit der gesendeten Hälfte" \
    " cloud GET [^ ]+/art\\.mul 200 \\(abgebrochen\\) range=- sent=$stalled_half$"
check_log "Das Protokoll zeigt die Fortsetzung mit ihrem Bereich" \
    " cloud GET [^ ]+/art\\.mul 206 range=bytes=$stalled_half- sent=$stalled_half$"

# ---- A compromised website ----
start_world tampered --tampered-launcher-update --release-key "$state/signing/release-key.pem"
check "Eine gegebene Schlüsseldatei wird benutzt" "$WORLD_RELEASE_KEY_FILE" "$state/signing/release-key.pem"
original="$(ls "$WORLD_LAUNCHER_DOWNLOADS"/RODazuvavi-*.zip)"
curl_world -s "$WORLD_WEBSITE_ORIGIN/api/launcher-downloads" >"$work/tampered.json"
check "Die kompromittierte Website liefert ein verändertes Archiv" \
    "$(status_of "$(json Files 0 Url <"$work/tampered.json")") $(cmp -s "$work/body" "$original" && echo gleich)" "200 "
check "Ihre Prüfsumme passt zum veränderten Archiv" "$(sha256sum "$work/body" | cut -d' ' -f1)" \
    "$(json Files 0 Checksum <"$work/tampered.json")"
check_true "Das veränderte Archiv ist noch ein ZIP-Archiv" "unzip -tq '$work/body' >/dev/null"
cp "$work/body" "$work/tampered.zip"
check_true "Die Signatur ist die des Originals" "signed_by_world '$original' '$(json Files 0 Signature <"$work/tampered.json")'"
check_true "Für das veränderte Archiv gilt sie nicht" \
    "! signed_by_world '$work/tampered.zip' '$(json Files 0 Signature <"$work/tampered.json")'"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
