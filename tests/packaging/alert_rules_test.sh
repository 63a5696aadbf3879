#!/bin/bash
# The shipped alert rules, packaging/monitoring/murla-alerts.yml, as Prometheus
# reads them (promtool check rules) and against the cases of their unit tests
# (promtool test rules), and against the metrics Murla serves: every metric a
# rule asks for is one the README documents.
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/common.sh"

command -v promtool >/dev/null || fail "promtool is missing: scripts/install-deps.sh test installs it"
monitoring=$source_dir/packaging/monitoring
promtool check rules "$monitoring/murla-alerts.yml" >"$scratch/check.out" 2>&1 ||
    fail "promtool check rules: $(cat "$scratch/check.out")"
# promtool finds the rule files relative to the test file.
(cd "$monitoring" && promtool test rules murla-alerts.test.yml) >"$scratch/test.out" 2>&1 ||
    fail "promtool test rules: $(cat "$scratch/test.out")"

while read -r metric; do
    grep -qF "\`$metric" "$source_dir/README.md" || fail "the rules ask for $metric, which the README does not name"
done < <(grep -oE 'murla_[a-z_]+' "$monitoring/murla-alerts.yml" | sort -u)
for alert in MurlaNotReady MurlaNoTokenHeld MurlaTokenExpiringSoon MurlaRenewalsFailing \
    MurlaAuditWriteFailures; do
    grep -qF "alert: $alert" "$monitoring/murla-alerts.yml" || fail "no alert $alert"
    grep -qF "$alert" "$source_dir/README.md" || fail "the README does not name the alert $alert"
done
echo "alert rule checks passed"
