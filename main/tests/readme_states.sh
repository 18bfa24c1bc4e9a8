#!/usr/bin/env bash
# readme_states.sh: the README tells a self-hoster what the code relies on: the headers a reverse
# proxy must pass (the ones the same-origin check and the sign-in pages read), why the sign-in
# needs https away from localhost, who becomes administrator in the demo, and that the account
# page's iOS shortcut link, while it is there, serves nothing.
set -u
root=${VELKA_SOURCE_DIR:?}
readme="$root/README.md"
failed=0
for expected in "X-Forwarded-Host" "X-Forwarded-Proto: https" "Forwarded: host=" "Secure" "proxy_buffering off" \
                "first account made on a database becomes its administrator"; do
  grep -qF -- "$expected" "$readme" || { echo "README lacks: $expected"; failed=1; }
done
# The header names the code reads are the ones the README names.
for header in X-Forwarded-Host X-Forwarded-Proto; do
  grep -qF "\"$header\"" "$root/platform/http/src/server/forwarded.cpp" ||
    { echo "the code no longer reads $header: mend the README"; failed=1; }
done
if grep -qF "Download iOS shortcut" "$root/html-router/templates/auth/account_settings.html"; then
  sed -n '/^## What Velka does not do yet/,/^## /p' "$readme" | grep -qF '"Download iOS shortcut"' ||
    { echo "the README's list of what Velka does not do lacks the iOS shortcut"; failed=1; }
fi
exit "$failed"
