#!/usr/bin/env bash
# A browser for the local world's sign-in: opens the authorization URL, fills the login form and follows
# every redirect, the last one to the launcher's loopback listener.
#   browser_sign_in.sh CA_BUNDLE COOKIE_JAR ISSUER USER PASSWORD URL
set -euo pipefail
ca=$1 jar=$2 issuer=$3 user=$4 password=$5 url=$6

page="$(curl -sS --fail --cacert "$ca" -c "$jar" -b "$jar" -L "$url")"
action="$(sed -n 's/.*id="anmeldung" method="post" action="\([^"]*\)".*/\1/p' <<<"$page")"
if [ -z "$action" ]; then
    # A browser that is signed in already gets the confirmation instead of the login form.
    action="$(sed -n 's/.*id="bestaetigung" method="post" action="\([^"]*\)".*/\1/p' <<<"$page")"
fi
[ -n "$action" ] || { echo "browser_sign_in.sh: weder Anmelde- noch Bestätigungsseite" >&2; exit 1; }
curl -sS --fail --cacert "$ca" -c "$jar" -b "$jar" -L \
    --data-urlencode "username=$user" --data-urlencode "password=$password" "$issuer$action"
