#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The Prometheus rules shipped in packaging/prometheus: valid (promtool check
# rules) and doing what their unit tests say (promtool test rules).
set -euo pipefail
cd "$(dirname "$0")/../packaging/prometheus"
promtool check rules tolvane.rules.yml
promtool test rules tolvane.rules.test.yml
