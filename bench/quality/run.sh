#!/usr/bin/env bash
# The quality benchmark in one command: hushmark at fixed thresholds and with --threshold auto,
# SoX noisered, FFmpeg afftdn and arnndn on speech under six noises at six SNRs, measured against
# the clean speech. Writes DIR/report.md (default DIR /tmp/hushmark-quality) and prints it.
#
#   bench/quality/run.sh [--hushmark PROGRAM] [--work DIR] [--jobs N] [--set design|heldout|fresh|all]
#                        [--tools "hushmark auto,sox noisered"] [--fresh]
#
# Needs scripts/setup --bench (sox, ffmpeg, espeak-ng, Debian's python3-numpy and python3-scipy,
# the recordings of alsa-utils, asterisk-core-sounds-{en,fr}-g722 and ktuberling-data). Debian's own Python
# runs it, not whichever python3 comes first on PATH. See quality.py for the details.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/quality.py" "$@"
