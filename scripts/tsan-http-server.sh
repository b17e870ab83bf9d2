#!/usr/bin/env bash
# The HTTP server's tests under ThreadSanitizer: its acceptors, worker threads, strands and
# handler threads, around the admission they share under the table lock (and its own tests).
# Usage: scripts/tsan-http-server.sh [extra GoogleTest arguments, e.g. --gtest_filter=...]
exec bash "$(dirname "$0")/tsan-tests.sh" HttpServerTsanTests Platform/AgentCommon/HttpServerTsanTests "$@"
